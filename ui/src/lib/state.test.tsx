import { afterEach, describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { bridge } from '../test/fakeBridge';
import { useEventQueue } from './eventQueue';
import { SettingsCache } from './settings';
import { AuthStore, isFreshSignup, signInLink } from './auth';
import { CANCELLED, nativeFetch } from './http';
import { format } from './format';
import { stage } from './stage';

afterEach(() => { bridge().reset(); localStorage.clear(); });

describe('the event queue', () => {
  it('hands a burst to the handler one by one in arrival order, each after a render', async () => {
    const seen: string[] = [];
    let push: (p: string) => void = () => {};
    function Screen() {
      const [renders, setRenders] = useState(0);
      push = useEventQueue<string>((p) => { seen.push(`${p}@${renders}`); setRenders((r) => r + 1); });
      return null;
    }
    render(<Screen />);
    act(() => { push('a'); push('b'); push('c'); });
    expect(seen).toEqual(['a@0', 'b@1', 'c@2']);
  });
});

describe('the settings cache', () => {
  it('reads once, follows the change event, and reads again after a set or a sign-in change', async () => {
    const b = bridge();
    let n = 0;
    b.handle('get_app_settings', () => ({ n: ++n }));
    const cache = new SettingsCache();
    await cache.attach();
    expect(await cache.get()).toEqual({ n: 1 });
    expect(await cache.get()).toEqual({ n: 1 });
    b.fire('app-settings-changed', { n: 99 });
    expect(await cache.get()).toEqual({ n: 99 });
    await cache.set('show_toolbar', false);
    expect(b.calls.find((c) => c.cmd === 'set_app_setting')!.args).toEqual({ key: 'show_toolbar', value: false });
    expect(await cache.get()).toEqual({ n: 2 });
    b.fire('auth-state-changed', { is_authenticated: false });
    expect(await cache.get()).toEqual({ n: 3 });
  });
});

describe('sign-in', () => {
  it('builds the link in key order, leaving out what it does not have', () => {
    const url = new URL(signInLink('signup', null, null));
    expect(url.pathname).toBe('/analytics/signup');
    expect([...url.searchParams.keys()]).toEqual(['return_url', 'appView', 'signup_source']);
    expect(url.searchParams.get('signup_source')).toBe('desktop_app');
    const full = new URL(signInLink('signin', 's1', 'd1'));
    expect([...full.searchParams.keys()]).toEqual(['return_url', 'appView', 'signup_source', 'ssid', 'device_id']);
  });

  it('counts a user created 5 minutes ago as a fresh sign-up, not one of 10 minutes, and only once', () => {
    const now = Date.parse('2026-01-01T12:00:00Z');
    const user = (min: number) => ({ id: 7, createdOn: new Date(now - min * 60_000).toISOString() });
    expect(isFreshSignup(user(5), now, localStorage)).toBe(true);
    expect(isFreshSignup(user(10), now, localStorage)).toBe(false);
    localStorage.setItem('desktop_signup_success_emitted:7', '1');
    expect(isFreshSignup(user(5), now, localStorage)).toBe(false);
  });
});

describe('the sign-in state', () => {
  it('cancels outstanding requests on a signed-out event, not for the signed-out answer at start', async () => {
    const b = bridge();
    b.handle('get_auth_state', () => ({ is_authenticated: false }));
    b.handle('plugin:http|fetch', () => 1);
    b.handle('plugin:http|fetch_send', () => new Promise(() => {}));
    const early = nativeFetch('https://127.0.0.1:1/telemetry/gates/initialize', { method: 'POST' });
    const store = new AuthStore();
    await store.start();
    const settled = await Promise.race([early.then(() => 'answered', (e: Error) => e.message),
                                        new Promise((r) => setTimeout(() => r('pending'), 20))]);
    expect(settled).toBe('pending');
    b.fire('auth-state-changed', { is_authenticated: false });
    await expect(early).rejects.toThrow(CANCELLED);
  });

  it.each([['main', 1], ['toolbar', 0], ['notification-3', 0]])('a sign-in seen by the %s window is tracked %i times', async (label, n) => {
    window.__TOLVEX_STAGE__ = { tracking: { enabled: true } as never };
    (window as any).__TOLVEX_TRANSPORT__ = { label };
    try {
      const store = new AuthStore();
      await store.apply({ is_authenticated: true, current_user: { id: 7 } });
      await store.apply({ is_authenticated: true, current_user: { id: 7 } });
      await new Promise((r) => setTimeout(r, 0));
      expect(bridge().calls.filter((c) => c.cmd === 'cmd_track_mixpanel_event' &&
        c.args.eventName === 'desktop_user_successfully_logs_in')).toHaveLength(n);
    } finally {
      (window as any).__TOLVEX_TRANSPORT__ = { label: 'main' };
      delete window.__TOLVEX_STAGE__;
    }
  });
});

describe('the message formatter', () => {
  it('keeps markup inside an argument as text and builds elements for tags', () => {
    render(<p data-testid="m">{format('Hi {0}, <0>see {name}</0>', { 0: '<img src=x onerror=alert(1)>',
      name: 'you', ...{} } as never)}</p>);
    expect(screen.getByTestId('m').textContent).toBe('Hi <img src=x onerror=alert(1)>, see you');
    expect(screen.getByTestId('m').querySelector('img')).toBeNull();
    render(<p data-testid="b">{format('<0>bold {1}</0>', [(c: ReactNode) => <b>{c}</b>, '<i>x</i>'] as never)}</p>);
    expect(screen.getByTestId('b').querySelector('b')!.textContent).toBe('bold <i>x</i>');
    render(<p data-testid="br">{format('one.<0/>two.<1/>', [() => <br />] as never)}</p>);
    const broken = screen.getByTestId('br');
    expect(broken.textContent).toBe('one.two.');
    expect(broken.querySelectorAll('br')).toHaveLength(1);
    expect(broken.firstChild!.nextSibling!.nodeName).toBe('BR');
  });
  it.each([[1, '1 report'], [3, '3 reports']])('plural %i', (n, want) =>
    expect(format('{n, plural, one {# report} other {# reports}}', { n })).toBe(want));
});

describe('the stage record', () => {
  afterEach(() => { delete window.__TOLVEX_STAGE__; });
  it('moves the help, survey and privacy pages onto the origin the program names, keeping what it names itself', () => {
    const compiled = stage();
    window.__TOLVEX_STAGE__ = { webAppOrigin: 'https://127.0.0.1:9443/', surveyUrl: 'https://survey.example/s' };
    const s = stage();
    expect(s.privacyUrl).toBe('https://127.0.0.1:9443' + new URL(compiled.privacyUrl).pathname);
    expect(s.helpUrl).toBe('https://127.0.0.1:9443' + new URL(compiled.helpUrl).pathname);
    expect(s.surveyUrl).toBe('https://survey.example/s');
    window.__TOLVEX_STAGE__ = { apiBaseUrl: 'https://127.0.0.1:9443/api' };
    expect(stage().privacyUrl).toBe(compiled.privacyUrl);
  });
});
