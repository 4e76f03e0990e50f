import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { Gates, gates, USER_WAIT_MS } from './gates';
import { AuthStore } from './auth';

afterEach(() => { bridge().reset(); localStorage.clear(); });

type Values = { gates?: Record<string, boolean>; experiments?: Record<string, Record<string, unknown>> };
interface Held { user: Record<string, unknown>; answer: (v: Values) => void }

// A gate service whose every initialisation waits until the test answers it.
function gateService(): Held[] {
  const b = bridge();
  const held: Held[] = [];
  const users = new Map<number, Record<string, unknown>>();
  const bodies = new Map<number, number[] | null>();
  let next = 1;
  b.handle('plugin:http|fetch', (a) => {
    const rid = next++;
    users.set(rid, JSON.parse(new TextDecoder().decode(Uint8Array.from(a.clientConfig.data))).user);
    return rid;
  });
  b.handle('plugin:http|fetch_send', (a) => new Promise((resolve) => {
    held.push({ user: users.get(a.rid)!, answer: (v) => {
      bodies.set(a.rid, [...new TextEncoder().encode(JSON.stringify(v)), 0]);
      resolve({ status: 200, statusText: 'OK', url: 'https://gates.test', headers: [], rid: a.rid });
    } });
  }));
  b.handle('plugin:http|fetch_read_body', (a) => {
    const body = bodies.get(a.rid);
    bodies.set(a.rid, null);
    return body ?? [1];
  });
  return held;
}

const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(probe: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !probe(); i++) await flush();
  expect(probe()).toBe(true);
}
function tracked(p: Promise<void>): { done: boolean } {
  const state = { done: false };
  void p.then(() => { state.done = true; });
  return state;
}

describe('the gate client', () => {
  it('follows the user: waits for the new user\'s values, drops the old ones, and asks nothing twice', async () => {
    const held = gateService();
    const g = new Gates();
    void g.initialize('1.30.2');
    await until(() => held.length === 1);
    expect(held[0].user).toEqual({ user_id: '', app_version: '1.30.2' });
    const first = tracked(g.ready());
    void g.identify('7', 'ann@example.com');
    await until(() => held.length === 2);
    expect(held[1].user).toEqual({ user_id: '7', email: 'ann@example.com', app_version: '1.30.2' });
    // The signed-out answer comes in after the user was named: it no longer counts.
    held[0].answer({ gates: { shared: true } });
    await flush();
    expect(first.done).toBe(false);
    expect(g.check('shared')).toBe(false);
    held[1].answer({ gates: { mine: true }, experiments: { e: { variant: 'b' } } });
    await until(() => first.done);
    expect(g.check('mine')).toBe(true);
    expect(g.experiment('e')).toEqual({ variant: 'b' });

    void g.identify('7', 'ann@example.com');
    await flush();
    expect(held).toHaveLength(2);

    void g.identify(null);
    expect(g.check('mine')).toBe(false);
    expect(g.experiment('e')).toEqual({});
    const back = tracked(g.ready());
    await until(() => held.length === 3);
    expect(held[2].user).toEqual({ user_id: '', app_version: '1.30.2' });
    await flush();
    expect(back.done).toBe(false);
    held[2].answer({ gates: { shared: true } });
    await until(() => back.done);
    expect(g.check('shared')).toBe(true);
  });

  it('keeps the latest user\'s values when an earlier answer arrives after them', async () => {
    const held = gateService();
    const g = new Gates();
    void g.initialize('1.30.2');
    void g.identify('7');
    await until(() => held.length === 2);
    held[1].answer({ gates: { mine: true } });
    await g.ready();
    held[0].answer({ gates: { mine: false } });
    await flush();
    await flush();
    expect(g.check('mine')).toBe(true);
  });

  it('names the user before the first initialisation without asking twice', async () => {
    const held = gateService();
    const g = new Gates();
    void g.identify('7');
    await flush();
    expect(held).toHaveLength(0);
    void g.initialize('1.30.2');
    await until(() => held.length === 1);
    expect(held[0].user).toEqual({ user_id: '7', app_version: '1.30.2' });
    held[0].answer({});
    await g.ready();
  });

  it('holds the answer back for a sign-in without its user until the user is named, or at most the wait', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const held = gateService();
      const g = new Gates();
      void g.initialize('1.30.2');
      await vi.advanceTimersByTimeAsync(0);
      held[0].answer({ gates: { shared: true } });
      await g.ready();
      g.expectUser();
      const named = tracked(g.ready());
      void g.identify('7');
      await vi.advanceTimersByTimeAsync(USER_WAIT_MS);
      expect(named.done).toBe(false);
      held[1].answer({ gates: { mine: true } });
      await vi.advanceTimersByTimeAsync(0);
      expect(named.done).toBe(true);

      void g.identify(null);
      await vi.advanceTimersByTimeAsync(0);
      held[2].answer({ gates: { shared: true } });
      await g.ready();
      g.expectUser();
      const never = tracked(g.ready());
      await vi.advanceTimersByTimeAsync(USER_WAIT_MS - 1);
      expect(never.done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(never.done).toBe(true);
      expect(g.check('shared')).toBe(true);
      expect(held).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the sign-in state and the gates', () => {
  it('asks again after a sign-out cancelled the request, and holds the answer back until the signed-in user is named', async () => {
    const held = gateService();
    const b = bridge();
    b.handle('get_auth_state', () => ({ is_authenticated: false }));
    void gates.initialize('1.30.2');
    const store = new AuthStore();
    await store.start();
    await until(() => held.length === 1);
    // A signed-out event cancels every request, the signed-out user's gates too.
    b.fire('auth-state-changed', { is_authenticated: false });
    await until(() => held.length === 2);
    expect(held[1].user.user_id).toBe('');
    held[1].answer({ gates: { shared: true } });
    await gates.ready();
    expect(gates.check('shared')).toBe(true);

    // The program signs in before it knows the user, then names the user: what mounts
    // for the signed-in state waits on that user's values, not the signed-out ones.
    let heard: { done: boolean } | undefined;
    store.subscribe((s) => { if (s.is_authenticated && !heard) heard = tracked(gates.ready()); });
    b.fire('auth-state-changed', { is_authenticated: true, current_user: null });
    await flush();
    expect(heard!.done).toBe(false);
    expect(held).toHaveLength(2);
    b.fire('auth-state-changed', { is_authenticated: true, current_user: { id: '42', email: 'bo@example.com' } });
    await until(() => held.length === 3);
    expect(held[2].user).toEqual({ user_id: '42', email: 'bo@example.com', app_version: '1.30.2' });
    await flush();
    expect(heard!.done).toBe(false);
    held[2].answer({ gates: { desktop_enable_crash_detection: true } });
    await until(() => heard!.done);
    expect(gates.check('desktop_enable_crash_detection')).toBe(true);
    expect(gates.check('shared')).toBe(false);
  });
});
