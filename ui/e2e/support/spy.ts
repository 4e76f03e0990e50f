// A window's page with every bridge call it makes recorded from its first
// line on: commands as {cmd, args}, emitted events as {cmd: "emit", event, payload}.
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
    let bridge: any;
    Object.defineProperty(w, '__TOLVEX_BRIDGE__', {
      configurable: true,
      get: () => bridge,
      set: (b: any) => {
        const invoke = b.invoke.bind(b);
        b.invoke = (cmd: string, args: unknown) => {
          const call: any = { cmd, args, at: performance.now() };
          w.__calls.push(call);
          const answer = w.__reject.has(cmd) ? Promise.reject(new Error('refused by the test')) : invoke(cmd, args);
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
