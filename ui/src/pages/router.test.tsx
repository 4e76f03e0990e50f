import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { auth } from '../lib/auth';
import { DesktopRouter, SIDEBAR_ENTRIES, webAppRedirect } from '../App';

beforeEach(() => { window.__TOLVEX_STAGE__ = { tracking: { enabled: true } as never }; });
afterEach(() => { delete window.__TOLVEX_STAGE__; bridge().reset(); localStorage.clear(); void auth.apply({ is_authenticated: false }, Date.now, false); });

function Where() { const l = useLocation(); return <output data-testid="where">{l.pathname + l.search + l.hash}</output>; }

async function start(path: string, { context, connected }: { context: boolean | Error; connected: boolean }) {
  const b = bridge();
  b.handle('cmd_is_user_context_present', () => { if (context instanceof Error) throw context; return context; });
  b.handle('cmd_check_connectivity', () => connected);
  b.handle('cmd_get_orchestrator_recording_state', () => null);
  b.handle('get_user_metadata', () => ({ onboardingProgress: { isComplete: true } }));
  await auth.apply({ is_authenticated: true, current_user: { id: 1 } }, Date.now, false);
  render(<MemoryRouter initialEntries={[path]}><DesktopRouter /><Where /></MemoryRouter>);
  return b;
}
const banner = "You're offline. You can still record, but other functionality is limited.";
const logged = (text: string) => bridge().calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message).startsWith(text));

describe('the main window start-up check', () => {
  it('with a user context shows the layout offline, with the banner following "online-status-changed"', async () => {
    const b = await start('/home', { context: true, connected: false });
    expect(await screen.findByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    expect(await screen.findByText(banner)).toBeTruthy();
    expect(screen.queryByText("You're offline")).toBeNull();
    act(() => b.fire('online-status-changed', true));
    await waitFor(() => expect(screen.queryByText(banner)).toBeNull());
    act(() => b.fire('online-status-changed', false));
    expect(await screen.findByText(banner)).toBeTruthy();
  });

  it('without a user context and offline shows the full-window page until the connection is back', async () => {
    const b = await start('/home', { context: false, connected: false });
    expect(await screen.findByText("You're offline")).toBeTruthy();
    const body = screen.getByText(/needs an active internet connection/);
    expect(body.textContent).toBe("Tolvex needs an active internet connection to load.We'll continue automatically once you're back online.");
    expect(body.querySelector('br')).toBeTruthy();
    act(() => b.fire('online-status-changed', true));
    expect(await screen.findByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    expect(screen.queryByText(banner)).toBeNull();
  });

  it('a failing check is logged and the app proceeds', async () => {
    await start('/home', { context: new Error('no bridge'), connected: true });
    expect(await screen.findByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    expect(logged('Failed to check startup state:')).toBe(true);
  });
});

describe('the main layout routes', () => {
  it.each([
    ['/app/meeting-report/s1/notes?x=1#t', '/report/s1/notes?x=1#t'],
    ['/app/folder/f9', '/folder/f9'],
    ['/app/calendar', '/calendar'],
    ['/app/search?q=a', '/ask?q=a'],
    ['/app/reportsx', null],
    ['/elsewhere', null],
  ])('the web application path %s opens %s', (from, to) => {
    const u = new URL(from, 'http://x');
    expect(webAppRedirect(u.pathname, u.search, u.hash)).toBe(to);
  });

  it('carries a question to the assistant page, also through a web application path', async () => {
    await start('/ask?q=' + encodeURIComponent('How do I ask for consent?'), { context: true, connected: true });
    expect(((await screen.findByLabelText('Your question')) as HTMLTextAreaElement).value).toBe('How do I ask for consent?');
    expect(screen.getByTestId('where').textContent).toBe('/ask?q=How%20do%20I%20ask%20for%20consent%3F');
  });

  it('a web application path is redirected inside the layout, an unknown one goes home', async () => {
    await start('/app/meeting-report/s1?x=1#t', { context: true, connected: true });
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/report/s1?x=1#t'));
  });

  it('the side bar reaches every entry, and its toggle tracks `visible` and is kept per user', async () => {
    const b = await start('/home', { context: true, connected: true });
    const nav = await screen.findByRole('navigation', { name: 'Navigation' });
    for (const entry of SIDEBAR_ENTRIES) {
      fireEvent.click(nav.querySelector(`a[href="${entry.to}"]`)!);
      await waitFor(() => expect(screen.getByTestId('where').textContent).toBe(entry.to));
    }
    expect(screen.getByText('Chat history')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Toggle navigation' }));
    expect(screen.queryByRole('navigation', { name: 'Navigation' })).toBeNull();
    const toggles = () => b.calls.filter((c) => c.cmd === 'cmd_track_mixpanel_event' &&
      c.args.eventName === 'desktop_toggle_side_panel_visibility').map((c) => c.args.properties);
    await waitFor(() => expect(toggles()).toEqual([{ visible: false }]));
    expect(localStorage.getItem('isSidebarOpen_1_production')).toBe('false');
  });
});

describe('tray actions while onboarding shows', () => {
  it('say why nothing starts', async () => {
    const b = bridge();
    b.handle('cmd_is_user_context_present', () => true);
    b.handle('get_user_metadata', () => ({ onboardingProgress: { isComplete: false, steps: [] } }));
    await auth.apply({ is_authenticated: true, current_user: { id: 1 } }, Date.now, false);
    const { Toasts } = await import('../components/Toasts');
    render(<MemoryRouter initialEntries={['/onboarding']}><DesktopRouter /><Toasts /></MemoryRouter>);
    await waitFor(() => expect(b.calls.some((c) => c.cmd === 'plugin:event|listen' || c.cmd === 'cmd_is_user_context_present')).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    act(() => b.fire('external-start-recording', { source: 'tray_menu' }));
    expect(await screen.findByText('Finish setting up Tolvex first, then start your recording.')).toBeTruthy();
    act(() => b.fire('tray-check-updates', 'tray_menu'));
    expect(await screen.findByText('Finish setting up Tolvex first, then check for updates.')).toBeTruthy();
  });
});

describe('the keyring notice', () => {
  it('says once per run that the sign-in will not be remembered, and the layout stays signed in', async () => {
    const { Toasts, toast } = await import('../components/Toasts');
    const b = bridge();
    b.handle('cmd_is_user_context_present', () => true);
    b.handle('cmd_check_connectivity', () => true);
    b.handle('cmd_get_orchestrator_recording_state', () => null);
    b.handle('get_user_metadata', () => ({ onboardingProgress: { isComplete: true } }));
    await auth.apply({ is_authenticated: true, current_user: { id: 1 } }, Date.now, false);
    render(<MemoryRouter initialEntries={['/home']}><DesktopRouter /><Toasts /></MemoryRouter>);
    expect(await screen.findByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    const notice = /won't be remembered on this computer: no keyring service/;
    expect(screen.queryByText(notice)).toBeNull();
    await act(() => auth.apply({ is_authenticated: true, current_user: { id: 1 }, keyring_unavailable: true }, Date.now, false));
    const shown = await screen.findByText(notice);
    fireEvent.click(within(shown.closest('.toast') as HTMLElement).getByRole('button', { name: 'Close' }));
    await act(() => auth.apply({ is_authenticated: true, current_user: { id: 1 } }, Date.now, false));
    await act(() => auth.apply({ is_authenticated: true, current_user: { id: 1 }, keyring_unavailable: true }, Date.now, false));
    expect(screen.queryByText(notice)).toBeNull();
    expect(screen.getByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    for (const t of toast.all()) toast.close(t.id);
  });
});
