// Test helpers of the recording screens: HTTP answers through the fake bridge's
// request path, and analytics switched on.
import { bridge } from '../test/fakeBridge';

export interface Served { method: string; path: string; body: string }

// Answers each request with the JSON for its path (status 200, or `status` from a
// function's answer); records method, path and body.
export function serveHttp(bodies: Record<string, unknown | ((r: Served) => { status: number; body?: unknown })>): Served[] {
  const b = bridge();
  const seen: Served[] = [];
  const pending = new Map<number, Served>();
  let next = 1;
  b.handle('plugin:http|fetch', (a) => {
    const rid = next++;
    const url = new URL(a.clientConfig.url);
    const r: Served = { method: a.clientConfig.method, path: url.pathname.replace(/^\/api/, ''),
                        body: a.clientConfig.data ? new TextDecoder().decode(Uint8Array.from(a.clientConfig.data)) : '' };
    seen.push(r);
    pending.set(rid, r);
    return rid;
  });
  const answers = new Map<number, { status: number; body?: unknown }>();
  b.handle('plugin:http|fetch_send', (a) => {
    const r = pending.get(a.rid)!;
    const entry = bodies[r.path];
    const answer = typeof entry === 'function' ? (entry as (r: Served) => { status: number; body?: unknown })(r)
      : { status: entry === undefined ? 404 : 200, body: entry ?? { error: 'not found' } };
    answers.set(a.rid, answer);
    return { status: answer.status, statusText: '', url: 'https://127.0.0.1' + r.path, headers: [], rid: a.rid };
  });
  const sent = new Set<number>();
  b.handle('plugin:http|fetch_read_body', (a) => {
    if (sent.has(a.rid)) return [1];
    sent.add(a.rid);
    return [...new TextEncoder().encode(JSON.stringify(answers.get(a.rid)?.body ?? null)), 0];
  });
  return seen;
}

export function enableAnalytics(): void {
  (window as any).__TOLVEX_STAGE__ = { tracking: { enabled: true } };
}

// The events tracked through the native side, by name, with their properties.
export function tracked(): { event: string; properties: Record<string, unknown> }[] {
  return bridge().calls.filter((c) => c.cmd === 'cmd_track_mixpanel_event')
    .map((c) => ({ event: c.args.eventName, properties: c.args.properties }));
}
