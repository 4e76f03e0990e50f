import { createRoot } from 'react-dom/client';
import './styles.css';
import { App } from './App';
import { errorText, invoke, windowClass, windowLabel } from './lib/bridge';
import { setLocale } from './lib/format';
import { gates } from './lib/gates';
import { auth } from './lib/auth';
import { settingsCache } from './lib/settings';
import { log } from './lib/logger';
import { analytics } from './lib/telemetry';
import { addressWithLabel } from './lib/windowAddress';

function waitForInitialisation(): Promise<void> {
  return new Promise((resolve) => {
    const poll = () => {
      invoke<boolean>('get_app_initialization_state')
        .then((ready) => (ready === true ? resolve() : setTimeout(poll, 50)))
        .catch(() => setTimeout(poll, 50));
    };
    poll();
  });
}

// No second web view from a modified click; the context menu only over selected text
// or an element marked for it.
function installPageRules(): void {
  document.addEventListener('contextmenu', (e) => {
    const selected = (window.getSelection()?.toString() ?? '') !== '';
    const marked = (e.target as Element | null)?.closest?.('[data-contextmenu="true"]');
    if (!selected && !marked) e.preventDefault();
  });
  const plain = (e: MouseEvent) => {
    const link = (e.target as Element | null)?.closest?.('a');
    if (!link || !(e.ctrlKey || e.metaKey || e.button === 1)) return;
    e.preventDefault();
    if (e.type === 'auxclick' || e.ctrlKey || e.metaKey) link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  };
  document.addEventListener('click', plain, true);
  document.addEventListener('auxclick', plain, true);
}

async function start(): Promise<void> {
  await waitForInitialisation();
  const label = windowLabel();
  document.documentElement.classList.add(windowClass(label));
  setLocale(await invoke<string | null>('plugin:os|locale').catch(() => null));
  const version = await invoke<string>('plugin:app|version').catch(() => 'unknown');
  installPageRules();
  void gates.initialize(version);
  void analytics.start();
  void settingsCache.attach().catch((e) => log.error('Failed to follow settings', e));
  void auth.start();
  createRoot(document.getElementById('root')!).render(<App label={label} />);
}

// A rejection nobody handled is logged with its text, never left to the console alone.
window.addEventListener('unhandledrejection', (e) => { log.error(errorText(e.reason)); e.preventDefault(); });
const again = addressWithLabel(location, sessionStorage, window.__TOLVEX_TRANSPORT__?.label);
if (again !== null) location.replace(again);
else void start();
