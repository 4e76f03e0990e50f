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
