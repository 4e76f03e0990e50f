// One in-page fake of the native bridge: commands answer from a table of handlers,
// every call is recorded, events can be fired at the page's listeners.
type Handler = (args: any) => unknown;
export interface FakeBridge {
  calls: { cmd: string; args: any }[];
  handle(cmd: string, fn: Handler): void;
  fire(event: string, payload: unknown): void;
  reset(): void;
}

export function installFakeBridge(): FakeBridge {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<(e: unknown) => void>>();
  let nextId = 1;
  const fake: FakeBridge = {
    calls: [],
    handle(cmd, fn) { handlers.set(cmd, fn); },
    fire(event, payload) { for (const l of listeners.get(event) ?? []) l({ event, id: 0, payload }); },
    reset() { handlers.clear(); listeners.clear(); fake.calls.length = 0; },
  };
  (window as any).__TOLVEX_TRANSPORT__ = { label: 'main' };
  (window as any).__TOLVEX_BRIDGE__ = {
    invoke(cmd: string, args: unknown) {
      fake.calls.push({ cmd, args });
      const h = handlers.get(cmd);
      // Unless a test says otherwise, the user is opted in to analytics.
      if (!h) return Promise.resolve(cmd === 'cmd_is_mixpanel_enabled' ? true : null);
      try { return Promise.resolve(h(args)); } catch (e) { return Promise.reject(e); }
    },
    Channel: class { id = nextId++; constructor(public onmessage: (m: unknown) => void = () => {}) {} },
    event: {
      listen(event: string, handler: (e: unknown) => void) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return Promise.resolve(() => { listeners.get(event)?.delete(handler); return Promise.resolve(); });
      },
      emit(event: string, payload: unknown) { fake.calls.push({ cmd: 'plugin:event|emit', args: { event, payload } }); return Promise.resolve(); },
    },
  };
  (globalThis as any).fakeBridge = fake;
  return fake;
}

export function bridge(): FakeBridge { return (globalThis as any).fakeBridge; }

export interface ServedRequest { method: string; url: string; path: string; body: string }
export type Route = (request: ServedRequest) => { status?: number; body?: unknown };

// Answers every request through the HTTP plugin: `routes` by "METHOD /path" or "/path",
// the path without the API base's "/api" (a JSON value answers 200 with it, a function answers as it returns); anything else
// 404. The requests are recorded in order.
export function serveHttp(routes: Record<string, unknown>): ServedRequest[] {
  const b = bridge();
  const requests: ServedRequest[] = [];
  const bodies = new Map<number, { status: number; bytes: number[]; url: string; sent: boolean }>();
  let next = 1000;
  b.handle('plugin:http|fetch', (a) => {
    const rid = next++;
    const c = a.clientConfig;
    const url = new URL(c.url);
    const request = { method: c.method, url: c.url, path: url.pathname.replace(/^\/api(?=\/)/, ''),
                      body: c.data ? new TextDecoder().decode(new Uint8Array(c.data)) : '' };
    requests.push(request);
    const route = routes[`${c.method} ${request.path}`] ?? routes[request.path];
    const answer = route === undefined ? { status: 404, body: { error: 'not found' } }
      : typeof route === 'function' ? (route as Route)(request) : { status: 200, body: route };
    const text = answer.body === undefined ? '' : JSON.stringify(answer.body);
    bodies.set(rid, { status: answer.status ?? 200, bytes: [...new TextEncoder().encode(text)], url: c.url, sent: false });
    return rid;
  });
  b.handle('plugin:http|fetch_send', (a) => {
    const r = bodies.get(a.rid)!;
    return { status: r.status, statusText: '', url: r.url, headers: [['content-type', 'application/json']], rid: a.rid };
  });
  b.handle('plugin:http|fetch_read_body', (a) => {
    const r = bodies.get(a.rid)!;
    if (r.sent) return [1];
    r.sent = true;
    return [...r.bytes, 0];
  });
  return requests;
}
