import { afterEach, describe, expect, it, vi } from 'vitest';
import { gates } from '../lib/gates';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { serve } from '../test/fakeApi';
import { HomePage } from './Home';
import { MemoryRouter } from 'react-router-dom';
import { act, fireEvent } from '@testing-library/react';
import { AX_BANNER_HIDE_MS } from './homeBanners';
import { tour } from '../tour/tour';
import { Dialog } from '../components/Dialog';
import { AuthStore } from '../lib/auth';
import { CANCELLED, clearRequestCache, getJson, nativeFetch } from '../lib/http';

afterEach(() => { bridge().reset(); localStorage.clear(); clearRequestCache(); });

describe('the home page', () => {
  it('shows a calendar title holding markup as text', async () => {
    serve({ '/user-event-groups': [{ id: 1, title: '<img src=x onerror=alert(1)>' }], '/users/me/metadata': {} });
    const { container } = render(<MemoryRouter><HomePage user={{ id: 1 }} /></MemoryRouter>);
    await screen.findByText('<img src=x onerror=alert(1)>');
    expect(container.querySelector('img')).toBeNull();
  });

  it('sets desktopAppInstalledAt once, only when it is missing', async () => {
    serve({ '/user-event-groups': [], '/users/me/metadata': {} });
    render(<MemoryRouter><HomePage user={{ id: 1 }} /></MemoryRouter>);
    await waitFor(() => expect(bridge().calls.some((c) => c.cmd === 'plugin:http|fetch' &&
      c.args.clientConfig.method === 'PATCH')).toBe(true));
    bridge().reset();
    serve({ '/user-event-groups': [], '/users/me/metadata': { desktopAppInstalledAt: 'x' } });
    render(<MemoryRouter><HomePage user={{ id: 1 }} /></MemoryRouter>);
    await screen.findAllByText('No upcoming events');
    expect(bridge().calls.filter((c) => c.cmd === 'plugin:http|fetch' && c.args.clientConfig.method === 'PATCH')).toEqual([]);
  });
});

describe('the home page banners', () => {
  afterEach(() => vi.restoreAllMocks());
  it.each([
    ['installed 3 days ago', 3, true, false],
    ['installed 8 days ago', 8, false, false],
    ['installed 14 days ago', 14, false, true],
    ['of an unknown installation time', null, true, false],
  ])('%s: welcome %s, survey %s', async (_, days, welcome, survey) => {
    vi.spyOn(gates, 'check').mockImplementation((name) => name === 'desktop_survey_banner');
    vi.spyOn(gates, 'ready').mockResolvedValue();
    const installed = days === null ? 'not a time' : new Date(Date.now() - days * 86_400_000 - 1000).toISOString();
    serve({ '/user-event-groups': [], '/users/me/metadata': { desktopAppInstalledAt: installed }, '/sessions': [] });
    render(<MemoryRouter><HomePage user={{ id: 1, firstName: 'Ada' }} /></MemoryRouter>);
    await screen.findByText('Hi Ada!');
    // The three answers read to their end markers, then one more turn for the state.
    await waitFor(() => expect(bridge().calls.filter((c) => c.cmd === 'plugin:http|fetch_read_body').length).toBe(6));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText('Welcome to Tolvex, Ada!') !== null).toBe(welcome);
    expect(screen.queryByText('Got a minute between meetings?') !== null).toBe(survey);
  });
});

describe('the home page sections', () => {
  const home = (user = { id: 1, firstName: 'Ada' }) =>
    render(<MemoryRouter><HomePage user={user} /></MemoryRouter>);

  it('lists the five latest finished reports, newest first, each linking to its report', async () => {
    const at = (d: number) => new Date(Date.UTC(2026, 11, d)).toISOString();
    serve({ '/user-event-groups': [], '/users/me/metadata': { desktopAppInstalledAt: at(1) },
            '/sessions': [1, 2, 3, 4, 5, 6, 7].map((d) => ({ id: 's' + d, title: 'M' + d, end_time: at(d), state: 'done' }))
              .concat([{ id: 'live', title: 'Live', end_time: at(9), state: 'active' }]) });
    home();
    await screen.findByText('M7');
    const links = [...screen.getByRole('region', { name: 'Recent reports' }).querySelectorAll('li a')];
    expect(links.map((a) => a.textContent)).toEqual(['M7', 'M6', 'M5', 'M4', 'M3']);
    expect(links[0].getAttribute('href')).toBe('/report/s7');
  });

  it('"Not Now" keeps the welcome banner hidden when home shows again; the tour ends it too', async () => {
    serve({ '/user-event-groups': [], '/users/me/metadata': { desktopAppInstalledAt: new Date().toISOString() }, '/sessions': [] });
    const first = home();
    fireEvent.click(await screen.findByText('Not Now'));
    first.unmount();
    home();
    await screen.findByText('Hi Ada!');
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText('Welcome to Tolvex, Ada!')).toBeNull();
    cleanup();
    localStorage.clear();
    home({ id: 2, firstName: 'Bo' });
    fireEvent.click(await screen.findByText("Let's Go!"));
    const card = await screen.findByRole('dialog', { name: 'Product tour' });
    expect(card.textContent).toContain('1 of 3');
    fireEvent.click(screen.getByText('Next'));
    fireEvent.click(screen.getByText('Next'));
    fireEvent.click(screen.getByText('Done'));
    expect(screen.queryByRole('dialog', { name: 'Product tour' })).toBeNull();
    expect(screen.queryByText('Welcome to Tolvex, Bo!')).toBeNull();
    expect(JSON.parse(localStorage.getItem('productTourProgress_2_production')!)).toEqual({ firstSegmentDone: true });
    act(() => tour.stop());
  });

  it.each([
    ['not granted', false, null, true],
    ['granted', true, null, false],
    ['closed an hour ago', false, 3_600_000, false],
    ['closed a day ago', false, AX_BANNER_HIDE_MS + 1000, true],
  ])('the speaker-names banner, permission %s: shown %s', async (_, granted, closedAgo, shown) => {
    if (closedAgo !== null) {
      localStorage.setItem('axPermissionsBannerState_1_production', JSON.stringify({ dismissed: true, closedAt: Date.now() - closedAgo }));
    }
    bridge().handle('cmd_get_ax_permissions_state', () => granted);
    serve({ '/user-event-groups': [], '/users/me/metadata': {}, '/sessions': [] });
    home();
    await screen.findByText('Hi Ada!');
    await waitFor(() => expect(bridge().calls.some((c) => c.cmd === 'cmd_get_ax_permissions_state')).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText('Turn on speaker names') !== null).toBe(shown);
  });

  it('turning speaker names on asks for the permission, then offers the restart; closing hides it', async () => {
    bridge().handle('cmd_get_ax_permissions_state', () => false);
    serve({ '/user-event-groups': [], '/users/me/metadata': {}, '/sessions': [] });
    home();
    fireEvent.click(await screen.findByText('Turn on speaker names'));
    fireEvent.click(await screen.findByText('Restart Now'));
    const cmds = bridge().calls.map((c) => c.cmd);
    expect(cmds.indexOf('cmd_request_ax_permissions')).toBeGreaterThan(-1);
    expect(cmds.indexOf('plugin:process|restart')).toBeGreaterThan(cmds.indexOf('cmd_request_ax_permissions'));
    fireEvent.click(screen.getByLabelText('Close speaker names banner'));
    expect(screen.queryByText('Turn on speaker names')).toBeNull();
    expect(JSON.parse(localStorage.getItem('axPermissionsBannerState_1_production')!).dismissed).toBe(true);
    cleanup();
  });
});

describe('the dialog base', () => {
  it('Escape closes the innermost open dialog only, and an opening dialog closes the recording settings popover', async () => {
    const closed: string[] = [];
    render(<>
      <Dialog open onClose={() => closed.push('outer')}>outer</Dialog>
      <Dialog open onClose={() => closed.push('inner')}>inner</Dialog>
    </>);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(closed).toEqual(['inner']);
    cleanup();
    let heard = 0;
    const { DIALOG_OPENED } = await import('../components/Dialog');
    window.addEventListener(DIALOG_OPENED, () => { heard++; });
    render(<Dialog open onClose={() => {}}>x</Dialog>);
    expect(heard).toBe(1);
    cleanup();
  });

  it('holds the forced-update blocker and the scroll while open, also when removed while open', () => {
    const blocking = () => bridge().calls.filter((c) => c.cmd === 'cmd_set_forced_update_blocker').map((c) => c.args.blocking);
    const { rerender, unmount } = render(<Dialog open={false} onClose={() => {}}>x</Dialog>);
    expect(blocking()).toEqual([]);
    rerender(<Dialog open onClose={() => {}}>x</Dialog>);
    expect(document.body.style.overflow).toBe('hidden');
    rerender(<Dialog open={false} onClose={() => {}}>x</Dialog>);
    rerender(<Dialog open onClose={() => {}}>x</Dialog>);
    unmount();
    expect(blocking()).toEqual([true, false, true, false]);
    expect(document.body.style.overflow).toBe('');
  });
});

describe('signing out', () => {
  it('cancels outstanding requests and drops cached answers before the state changes', async () => {
    serve({ '/x': { n: 1 } });
    const store = new AuthStore();
    expect(await getJson('/x')).toEqual({ n: 1 });
    bridge().handle('plugin:http|fetch_send', () => new Promise(() => {}));
    const pending = nativeFetch('/slow');
    await new Promise((r) => setTimeout(r, 0));
    // The signed-out state the start reads is no sign-out.
    await store.apply({ is_authenticated: false }, Date.now, false);
    expect(await Promise.race([pending.then(() => 'done', () => 'cancelled'), new Promise((r) => setTimeout(() => r('pending'), 10))]))
      .toBe('pending');
    await store.apply({ is_authenticated: true, current_user: { id: '5' } });
    expect(store.state.current_user!.id).toBe(5);
    expect(bridge().calls.some((c) => c.cmd === 'cmd_get_backend_provided_api_host')).toBe(true);
    await store.apply({ is_authenticated: false });
    await expect(pending).rejects.toThrow(CANCELLED);
    serve({ '/x': { n: 2 } });
    expect(await getJson('/x')).toEqual({ n: 2 });
  });
});
