// Signing a user in as a browser would, and reading the program's stores, for the
// onboarding and settings tests.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { get as httpsGet } from 'node:https';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { Program, until } from './harness';

export interface TestUser { id: number; gdpr?: boolean; first_name?: string; last_name?: string; email?: string }

export async function signIn(program: Program, user: TestUser): Promise<Page> {
  await program.service.control('POST', '/users', {
    first_name: 'Ada', last_name: 'Lovelace', email: `user${user.id}@example.com`, gdpr: false,
    billing_account: { plan: 'free' }, ...user });
  await program.service.control('POST', '/signin', { user_id: String(user.id) });
  const page = await program.open('main');
  const before = program.opened().length;
  await page.getByText('Sign in', { exact: true }).click();
  const link = await until('the sign-in link', () => program.opened().slice(before).find((l) => l.includes('/analytics/signin')));
  const code = await program.handOver(await program.service.redirectOf(link));
  if (code !== 0) throw new Error(`the hand-over ended with ${code}`);
  return page;
}

// A command of the main window's page, through test control.
export function invokeAsMain<T = unknown>(program: Program, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return program.control.request({ op: 'invoke', window: 'main', cmd, args }) as Promise<T>;
}

// Marks the user's onboarding complete in the program's store, so that a sign-in opens
// the main layout instead of the onboarding (no enabled step: complete).
export async function completeOnboarding(program: Program, userId: number): Promise<void> {
  const done = await invokeAsMain<{ onboardingProgress?: { isComplete?: boolean } }>(
    program, 'sync_enabled_steps', { userId, enabledSteps: [] });
  if (done?.onboardingProgress?.isComplete !== true) throw new Error('onboarding did not read as complete');
}

// The program's store file of that name below its home (the data folder).
export function storeFile(program: Program, name: string): Record<string, unknown> | null {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p); else if (e.name === name) found.push(p);
    }
  };
  if (existsSync(program.home)) walk(program.home);
  return found.length ? JSON.parse(readFileSync(found[0], 'utf8')) as Record<string, unknown> : null;
}

// GET of the service's API as the given user would (a token minted through the control API).
export async function apiGet<T>(program: Program, userId: number, path: string): Promise<T> {
  const tokens = await program.service.control<{ access_token: string }>('POST', '/tokens', { user_id: String(userId) });
  const ca = readFileSync(join(program.service.dir, 'tls', 'ca.pem'));
  return new Promise((resolve, reject) => {
    httpsGet(program.service.base() + path, { ca, headers: { Authorization: `Bearer ${tokens.access_token}` } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text) as T) : reject(new Error(`${path}: ${res.statusCode}`))));
    }).on('error', reject);
  });
}

// Records, from now on, the commands the page invokes (`page.evaluate` reads window.__calls).
export async function recordCalls(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __calls: { cmd: string; args: unknown }[]; __TOLVEX_BRIDGE__: { invoke: (c: string, a?: unknown) => Promise<unknown> } };
    const bridge = w.__TOLVEX_BRIDGE__;
    const invoke = bridge.invoke.bind(bridge);
    w.__calls = [];
    bridge.invoke = (cmd: string, args?: unknown) => { w.__calls.push({ cmd, args }); return invoke(cmd, args); };
  });
}

export function recordedCalls(page: Page): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: Record<string, unknown> }[] }).__calls);
}

// Whether the pages' own requests reach the local service: a build whose HTTP scope admits
// the default HTTPS port only keeps them from the service's port. The home page reads the
// user's metadata (the program never does); the gate client's initialisation carries the
// page's stable id (the program's own does not).
async function logged(program: Program) {
  return (await program.service.control<{ requests: { method: string; target: string; body_base64: string }[] }>(
    'GET', '/requests')).requests;
}

export async function pagesReachService(program: Program): Promise<boolean> {
  return (await logged(program)).some((r) => r.target === '/users/me/metadata');
}

export async function pagesReachGates(program: Program): Promise<boolean> {
  return (await logged(program)).some((r) => r.target === '/telemetry/gates/initialize' &&
    Buffer.from(r.body_base64, 'base64').toString('utf8').includes('"stable_id"'));
}

// Events the pages sent to the feature-gate service's log.
export async function gateEvents(program: Program): Promise<string[]> {
  const log = await program.service.control<{ events: { event: string }[] }>('GET', '/gates');
  return log.events.map((e) => e.event);
}

export const SCREENSHOTS = new URL('../../../build/screenshots/27o/', import.meta.url).pathname;
