// Helpers of the recording end-to-end tests: a signed-in main window whose page keeps
// a record of the commands it calls and the events it emits, and the service's log.
import type { Page } from 'playwright-core';
import { Program, until } from './harness';

export interface PageCall { cmd: string; args: any }

// The page's own record of its bridge traffic (the bridge itself is untouched).
function recordBridge(): void {
  const w = window as any;
  w.__calls = [];
  // Routes the page navigates to (the dashboard's own page may not be mounted here).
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
        if (!cmd.startsWith('plugin:http|') && !cmd.startsWith('plugin:log|')) w.__calls.push({ cmd, args });
        const held = w.__hold?.[cmd];
        if (held) return new Promise((resolve, reject) => held.push(() => invoke(cmd, args).then(resolve, reject)));
        const answer = w.__answer?.[cmd];
        if (answer !== undefined) return Promise.resolve(answer);
        return invoke(cmd, args);
      };
      const emit = b.event.emit.bind(b.event);
      b.event.emit = (event: string, payload: unknown) => {
        w.__calls.push({ cmd: 'emit', args: { event, payload } });
        return emit(event, payload);
      };
      bridge = b;
    },
  });
}

export async function openMain(program: Program): Promise<Page> {
  const context = await program.browser!.newContext({ viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: true });
  await context.addInitScript(recordBridge);
  const page = await context.newPage();
  await page.goto(program.pageUrl('main'));
  program.pages.push(page);
  return page;
}

// Signs the running program in as the sign-in stand-in's user and waits for the home page.
export async function signIn(program: Program, page: Page): Promise<void> {
  await page.getByText('Sign in', { exact: true }).click();
  const link = await until('the opened sign-in link', () => program.opened().find((l) => l.includes('/analytics/signin')));
  if ((await program.handOver(await program.service.redirectOf(link))) !== 0) throw new Error('the hand-over failed');
  await until('the home page', () => new URL(page.url()).pathname === '/home');
}

export function calls(page: Page, cmd?: string): Promise<PageCall[]> {
  return page.evaluate((c) => ((window as any).__calls as PageCall[]).filter((x) => !c || x.cmd === c), cmd);
}

export function routes(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as any).__routes as string[]);
}

// Waits for a navigation to a route matching `pattern`; its path.
export function navigatedTo(page: Page, pattern: RegExp): Promise<string> {
  return until('a navigation to ' + pattern, async () => (await routes(page)).find((r) => pattern.test(r)));
}

export function emitted(page: Page, event: string): Promise<unknown[]> {
  return page.evaluate((e) => ((window as any).__calls as PageCall[])
    .filter((x) => x.cmd === 'emit' && x.args.event === e).map((x) => x.args.payload), event);
}

// Holds the page's calls of a command until released; or answers it without the native side.
export function hold(page: Page, cmd: string): Promise<void> {
  return page.evaluate((c) => { const w = window as any; w.__hold = { ...(w.__hold ?? {}), [c]: [] }; }, cmd);
}
// Ends a hold: later calls go through; held ones stay unanswered (the page gave up on them).
export function unhold(page: Page, cmd: string): Promise<void> {
  return page.evaluate((c) => { delete (window as any).__hold?.[c]; }, cmd);
}
export function answer(page: Page, cmd: string, value: unknown): Promise<void> {
  return page.evaluate(([c, v]) => { const w = window as any; w.__answer = { ...(w.__answer ?? {}), [c as string]: v }; },
                       [cmd, value] as const);
}

export interface LoggedRequest { method: string; target: string }
export async function serviceRequests(program: Program): Promise<LoggedRequest[]> {
  return (await program.service.control<{ requests: LoggedRequest[] }>('GET', '/requests')).requests;
}

// Grants both permissions in the permissions modal when it shows (a fresh home has
// none). The legacy flow moves on by itself once both read as granted.
export async function grantPermissions(page: Page): Promise<void> {
  const dialog = page.getByRole('dialog').filter({ hasText: 'Recording Permissions Required' });
  await dialog.waitFor();
  for (const row of ['microphone', 'system_audio']) {
    const button = dialog.locator(`[data-permission="${row}"] button`);
    if ((await button.textContent({ timeout: 1_000 }).catch(() => null)) === 'Granted') continue;
    await button.click();
    await until(`the ${row} grant`, async () =>
      (await dialog.count()) === 0 || (await button.textContent({ timeout: 1_000 }).catch(() => null)) === 'Granted');
  }
}

// The orchestrated flow's gate, on for every user.
const GATE = { gates: { desktop_recording_flow_orchestrator: true } };

export interface Orchestrated { current_step: string; recording_state: { recording_file_paths?: string[]; session?: unknown } }
// The orchestrator's state as the native side answers it.
export const nativeState = (program: Program) =>
  program.control.request({ op: 'invoke', window: 'main', cmd: 'cmd_get_orchestrator_recording_state', args: {} }) as
    Promise<Orchestrated | null>;

export async function startOrchestrated(): Promise<{ program: Program; page: Page }> {
  const program = new Program();
  await program.start({ pulse: true });
  await program.service.control('POST', '/gates', GATE);
  const page = await openMain(program);
  await signIn(program, page);
  return { program, page };
}

// Records from the header through the permissions modal; the session id.
export async function recordFromHeader(program: Program, page: Page): Promise<string> {
  const before = (await routes(page)).length;
  const dashboard = async () => (await routes(page)).slice(before).find((r) => /^\/dashboard\/[^/]+\/transcript$/.test(r));
  const modal = page.getByText('Recording Permissions Required');
  await page.getByRole('button', { name: 'Record', exact: true }).click();
  const first = await until('the permissions or the dashboard', async () =>
    (await modal.isVisible()) ? 'modal' : (await dashboard()) ? 'dashboard' : null);
  if (first === 'modal') {
    await grantPermissions(page);
    await page.getByRole('dialog').getByRole('button', { name: 'Start Recording' }).click();
  }
  const route = await until('the live dashboard', dashboard);
  await page.getByRole('button', { name: 'Stop' }).waitFor();
  await until('the native recording', async () => (await nativeState(program))?.current_step === 'Recording');
  return route.split('/')[2];
}
