// Answers the page's requests through the HTTP plugin of the fake bridge: each
// request goes to `answer` with its method, path (the "/api" prefix removed) and
// JSON body; every request is kept in `requests`.
import { bridge } from './fakeBridge';

export interface ApiRequest { method: string; path: string; query: string; body: unknown }
export type ApiAnswer = { status?: number; body?: unknown } | undefined;

export function serveApi(answer: (r: ApiRequest) => ApiAnswer): ApiRequest[] {
  const b = bridge();
  const requests: ApiRequest[] = [];
  const pending = new Map<number, ApiRequest>();
  const bodies = new Map<number, { status: number; body: unknown; sent: boolean }>();
  let next = 1;
  b.handle('plugin:http|fetch', (a) => {
    const rid = next++;
    const url = new URL(a.clientConfig.url);
    const data = a.clientConfig.data ? new TextDecoder().decode(Uint8Array.from(a.clientConfig.data)) : '';
    const r = { method: a.clientConfig.method, path: url.pathname.replace(/^\/api/, ''), query: url.search,
                body: data ? JSON.parse(data) : undefined };
    requests.push(r);
    pending.set(rid, r);
    return rid;
  });
  b.handle('plugin:http|fetch_send', (a) => {
    const r = pending.get(a.rid)!;
    const got = answer(r) ?? {};
    const status = got.status ?? 200;
    bodies.set(a.rid, { status, body: got.body ?? {}, sent: false });
    return { status, statusText: 'OK', url: 'https://api.test' + r.path, headers: [], rid: a.rid };
  });
  b.handle('plugin:http|fetch_read_body', (a) => {
    const entry = bodies.get(a.rid)!;
    if (entry.sent) return [1];
    entry.sent = true;
    return [...new TextEncoder().encode(JSON.stringify(entry.body)), 0];
  });
  return requests;
}

// Every GET answers the body listed for its path ({} otherwise).
export function serve(bodies: Record<string, unknown>): ApiRequest[] {
  return serveApi((r) => ({ body: bodies[r.path] ?? {} }));
}
