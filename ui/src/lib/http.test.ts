import { afterEach, describe, expect, it } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { CANCELLED, joinUrl, nativeFetch } from './http';

afterEach(() => bridge().reset());

function answer(status: number, chunks: number[][] = []) {
  const b = bridge();
  b.handle('plugin:http|fetch', () => 11);
  b.handle('plugin:http|fetch_send', () => ({ status, statusText: 'x', url: 'https://h/final', headers: [['x-a', '1']], rid: 12 }));
  const queue = [...chunks];
  b.handle('plugin:http|fetch_read_body', () => queue.shift() ?? [1]);
}
const cmds = () => bridge().calls.map((c) => c.cmd);

describe('the request path', () => {
  it.each([
    ['https://api.test', '/users/me', 'https://api.test/users/me'],
    ['https://api.test/', '/users/me', 'https://api.test/users/me'],
    ['https://api.test/', '//users', 'https://api.test/users'],
    ['https://api.test', 'users/me', 'users/me'],
    ['https://api.test', 'https://other.test/x', 'https://other.test/x'],
    ['https://api.test', 'HTTP://other.test/x', 'HTTP://other.test/x'],
  ])('joins %s and %s', (host, url, want) => expect(joinUrl(host, url)).toBe(want));

  it.each([204, 205, 304])('gives no body for %i and never reads one', async (status) => {
    answer(status);
    const r = await nativeFetch('/x');
    expect(r.body).toBeNull();
    expect(await r.text()).toBe('');
    expect(cmds()).not.toContain('plugin:http|fetch_read_body');
  });

  it('streams the body until the end marker, dropping each marker byte, and reports the native URL', async () => {
    answer(200, [[104, 105, 0], [33, 1]]);
    const r = await nativeFetch('/x', { headers: { 'X-Mine': 'a' }, body: 'hey', method: 'post' });
    expect(r.url).toBe('https://h/final');
    expect(r.clone().url).toBe('https://h/final');
    expect(r.headers.get('x-a')).toBe('1');
    expect(await r.text()).toBe('hi!');
    const sent = bridge().calls.find((c) => c.cmd === 'plugin:http|fetch')!.args.clientConfig;
    expect(sent.method).toBe('POST');
    expect(sent.data).toEqual([104, 101, 121]);
    expect(sent.headers).toEqual([['x-mine', 'a']]);
  });

  it('sends an empty body as null', async () => {
    answer(204);
    await nativeFetch('/x');
    expect(bridge().calls[0].args.clientConfig.data).toBeNull();
  });

  it('fails an aborted request before anything is sent', async () => {
    answer(200);
    const c = new AbortController();
    c.abort();
    await expect(nativeFetch('/x', { signal: c.signal })).rejects.toThrow(CANCELLED);
    expect(cmds()).toEqual([]);
  });

  it('cancels natively when aborted after the send, ignoring a stale handle', async () => {
    const b = bridge();
    b.handle('plugin:http|fetch', () => 11);
    b.handle('plugin:http|fetch_send', () => new Promise(() => {}));
    b.handle('plugin:http|fetch_cancel', () => { throw 'resource id 11 is invalid'; });
    const c = new AbortController();
    const p = nativeFetch('/x', { signal: c.signal });
    await new Promise((r) => setTimeout(r, 0));
    c.abort();
    await expect(p).rejects.toThrow(CANCELLED);
    expect(b.calls.find((x) => x.cmd === 'plugin:http|fetch_cancel')!.args).toEqual({ rid: 11 });
  });

  it('fails the stream and cancels the body on a read error', async () => {
    answer(200);
    bridge().handle('plugin:http|fetch_read_body', () => { throw 'broken'; });
    const r = await nativeFetch('/x');
    await expect(r.text()).rejects.toBe('broken');
    expect(cmds()).toContain('plugin:http|fetch_cancel_body');
  });
});
