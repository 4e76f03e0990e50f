// A window's page with every bridge call it makes recorded from its first
// line on: commands as {cmd, args}, emitted events as {cmd: "emit", event, payload};
// and the routes it navigates to. A command can be refused (`reject`), held until
// released (`hold`) or answered without the native side (`answer`).
import type { Page } from 'playwright-core';
import type { Program } from './harness';

export interface Call { cmd: string; args?: any; event?: string; payload?: any; at: number; error?: string; done?: boolean }

// `viewport`: chromium draws no animation frames for a page a few dozen pixels
// high, so the small windows' pages get a roomier one than their window.
export async function openSpied(program: Program, label: string,
                                { clock = false, viewport }: { clock?: boolean; viewport?: { width: number; height: number } } = {}): Promise<Page> {
  const info = (await program.windows()).find((w) => w.label === label);
  const context = await program.browser!.newContext({
    viewport: viewport ?? { width: info?.width || 1200, height: info?.height || 800 }, ignoreHTTPSErrors: true });
  await context.addInitScript(() => {
    const w = window as any;
    w.__calls = [];
    // Command names whose calls the page's bridge rejects, as a refusing native side would.
    w.__reject = new Set<string>();
    // Held commands (name -> the releases of their calls) and fixed answers (name -> value).
    w.__hold = {};
    w.__answer = {};
    // Routes the page navigates to (the window's own page may not be mounted there).
    w.__routes = [];
    for (const name of ['pushState', 'replaceState'] as const) {
      const original = history[name].bind(history);
      history[name] = (data: unknown, unused: string, url?: string | URL | null) => {
        if (url) w.__routes.push(new URL(String(url), location.href).pathname);
        return original(data, unused, url);
      };
    }
    let bridge: any;
    Object.defineProperty(w, '__TOLVEX_BRIDGE__', {
      configurable: true,
      get: () => bridge,
      set: (b: any) => {
        const invoke = b.invoke.bind(b);
        b.invoke = (cmd: string, args: unknown) => {
          const call: any = { cmd, args, at: performance.now() };
          w.__calls.push(call);
          const held = w.__hold[cmd];
          let answer: Promise<unknown>;
          if (w.__reject.has(cmd)) answer = Promise.reject(new Error('refused by the test'));
          else if (held) answer = new Promise((resolve, reject) => held.push(() => invoke(cmd, args).then(resolve, reject)));
          else if (w.__answer[cmd] !== undefined) answer = Promise.resolve(w.__answer[cmd]);
          else answer = invoke(cmd, args);
          answer.then(() => { call.done = true; }, (e: unknown) => { call.done = true; call.error = String(e); });
          return answer;
        };
        const emit = b.event.emit.bind(b.event);
        b.event.emit = (event: string, payload: unknown) => {
          w.__calls.push({ cmd: 'emit', event, payload, at: performance.now() });
          return emit(event, payload);
        };
        bridge = b;
      },
    });
  });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.goto(program.pageUrl(label));
  program.pages.push(page);
  return page;
}

// The recorded calls, without the page's logging and start-up polls.
export async function calls(page: Page, cmd?: string): Promise<Call[]> {
  const all = (await page.evaluate(() => (window as any).__calls)) as Call[];
  return all.filter((c) => (cmd ? c.cmd === cmd : !['plugin:log|log', 'get_app_initialization_state'].includes(c.cmd)));
}

// The payloads of the events the page emitted named `event`.
export async function emitted(page: Page, event: string): Promise<unknown[]> {
  return (await calls(page, 'emit')).filter((c) => c.event === event).map((c) => c.payload);
}

export function routes(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as any).__routes as string[]);
}

// Holds the page's calls of a command until released; or answers it without the native side.
export function hold(page: Page, cmd: string): Promise<void> {
  return page.evaluate((c) => { (window as any).__hold[c] = []; }, cmd);
}
// Ends a hold: later calls go through; held ones stay unanswered (the page gave up on them).
export function unhold(page: Page, cmd: string): Promise<void> {
  return page.evaluate((c) => { delete (window as any).__hold[c]; }, cmd);
}
export function answer(page: Page, cmd: string, value: unknown): Promise<void> {
  return page.evaluate(([c, v]) => { (window as any).__answer[c as string] = v; }, [cmd, value] as const);
}

export async function clearCalls(page: Page): Promise<void> {
  await page.evaluate(() => { (window as any).__calls.length = 0; });
}

// The events the page sent to `main` through the relay, as {event, data}.
export async function toMain(page: Page): Promise<{ event: string; data: any }[]> {
  return (await calls(page, 'emit')).filter((c) => c.event === 'open_main_window_and_emit_event').map((c) => c.payload);
}

export interface WindowState { label: string; visible: boolean; width: number; height: number }

// A window as test control lists it.
export async function windowOf(program: Program, label: string): Promise<WindowState> {
  const all = (await program.windows()) as unknown as WindowState[];
  return all.find((w) => w.label === label)!;
}
