// Helpers of the recording end-to-end tests: a signed-in main window whose page keeps
// a record of the commands it calls and the events it emits (./spy), and the service's log.
import type { Page } from 'playwright-core';
import { Program, until } from './harness';
import { openSpied, routes } from './spy';

export { answer, calls, emitted, hold, routes, unhold } from './spy';

// The main window's page, its bridge calls recorded (./spy).
export function openMain(program: Program): Promise<Page> {
  return openSpied(program, 'main', { viewport: { width: 1280, height: 800 } });
}

// Signs the running program in as the sign-in stand-in's user and waits for the home page.
export async function signIn(program: Program, page: Page): Promise<void> {
  await page.getByText('Sign in', { exact: true }).click();
  const link = await until('the opened sign-in link', () => program.opened().find((l) => l.includes('/analytics/signin')));
  if ((await program.handOver(await program.service.redirectOf(link))) !== 0) throw new Error('the hand-over failed');
  await until('the home page', () => new URL(page.url()).pathname === '/home');
}

// Waits for a navigation to a route matching `pattern`; its path.
export function navigatedTo(page: Page, pattern: RegExp): Promise<string> {
  return until('a navigation to ' + pattern, async () => (await routes(page)).find((r) => pattern.test(r)));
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

export interface Orchestrated {
  current_step: string;
  recording_state: { recording_file_paths?: string[]; session?: unknown; associated_event?: { id?: string } | null };
}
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
