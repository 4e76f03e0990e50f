// Stand-in for the built web interface: names the window the page runs in.
const root = document.getElementById('root');
const label = window.__TOLVEX_TRANSPORT__ ? window.__TOLVEX_TRANSPORT__.label : 'main';
document.documentElement.classList.add('window-' + (label.startsWith('notification') ? 'notification' : label));
if (root) root.textContent = 'Tolvex';
