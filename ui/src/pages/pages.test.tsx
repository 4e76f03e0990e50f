import { afterEach, describe, expect, it, vi } from 'vitest';
import { gates } from '../lib/gates';
import { render, screen, waitFor } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { serve } from '../test/fakeApi';
import { HomePage } from './Home';
import { Dialog } from '../components/Dialog';
import { AuthStore } from '../lib/auth';
import { CANCELLED, clearRequestCache, getJson, nativeFetch } from '../lib/http';

afterEach(() => { bridge().reset(); localStorage.clear(); clearRequestCache(); });

describe('the home page', () => {
  it('shows a calendar title holding markup as text', async () => {
    serve({ '/user-event-groups': [{ id: 1, title: '<img src=x onerror=alert(1)>' }], '/users/me/metadata': {} });
    const { container } = render(<HomePage user={{ id: 1 }} />);
    await screen.findByText('<img src=x onerror=alert(1)>');
    expect(container.querySelector('img')).toBeNull();
  });

  it('sets desktopAppInstalledAt once, only when it is missing', async () => {
    serve({ '/user-event-groups': [], '/users/me/metadata': {} });
    render(<HomePage user={{ id: 1 }} />);
    await waitFor(() => expect(bridge().calls.some((c) => c.cmd === 'plugin:http|fetch' &&
      c.args.clientConfig.method === 'PATCH')).toBe(true));
    bridge().reset();
    serve({ '/user-event-groups': [], '/users/me/metadata': { desktopAppInstalledAt: 'x' } });
    render(<HomePage user={{ id: 1 }} />);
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
    serve({ '/user-event-groups': [], '/users/me/metadata': { desktopAppInstalledAt: installed } });
    render(<HomePage user={{ id: 1, firstName: 'Ada' }} />);
    await screen.findByText('Hi Ada!');
    // Both answers read to their end markers, then one more turn for the state.
    await waitFor(() => expect(bridge().calls.filter((c) => c.cmd === 'plugin:http|fetch_read_body').length).toBe(4));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText('Welcome to Tolvex, Ada!') !== null).toBe(welcome);
    expect(screen.queryByText('Got a minute between meetings?') !== null).toBe(survey);
  });
});

describe('the dialog base', () => {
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
