// Signing in as a browser would: the opened link is followed at the local service and
// its tolvex://auth/callback link handed to a second start of the program, as the
// system's URL handler would.
//
// Skipped until the program handles that link: the second start hands it over (the
// single-instance log line shows it) but the deep-link handling and the sign-in
// commands (get_auth_state, cmd_check_connectivity, cmd_get_backend_provided_api_host)
// are not in the program yet, so no "auth-state-changed" follows.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';

const waitingFor = 'the deep-link sign-in and the sign-in state commands';

async function recordAuthEvents(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as any;
    w.__authEvents = [];
    return w.__TOLVEX_BRIDGE__.event.listen('auth-state-changed', (e: any) => w.__authEvents.push(e.payload));
  });
}

describe.skipIf(!haveBinaries()).skip(`sign-in (waiting for ${waitingFor})`, () => {
  const program = new Program();
  beforeAll(() => program.start());
  afterAll(() => program.stop());

  it('every open window sees "auth-state-changed" and main leaves the landing page', async () => {
    const main = await program.open('main');
    const toolbar = await program.open('toolbar');
    await main.getByText('Sign in', { exact: true }).waitFor();
    await recordAuthEvents(main);
    await recordAuthEvents(toolbar);
    await main.getByText('Sign in', { exact: true }).click();
    const link = await until('the opened link', () => program.opened().find((l) => l.includes('/analytics/signin')));
    expect(await program.handOver(await program.service.redirectOf(link))).toBe(0);
    for (const page of [main, toolbar]) {
      await until('auth-state-changed', () => page.evaluate(() =>
        (window as any).__authEvents.some((p: any) => p.is_authenticated === true)));
    }
    await until('the home page', () => new URL(main.url()).pathname === '/home');
  });

  it('a page\'s GET "/users/me" reaches the service with Bearer and the app-info header', async () => {
    const log = await program.service.control<{ requests: { method: string; target: string; headers: [string, string][] }[] }>(
      'GET', '/requests');
    const me = log.requests.find((r) => r.method === 'GET' && r.target.startsWith('/users/me') && !r.target.startsWith('/users/me/'));
    expect(me).toBeDefined();
    const header = (name: string) => me!.headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];
    expect(header('Authorization')).toMatch(/^Bearer /);
    expect(header('X-Tolvex-App-Info')).toBe('@app/desktop:v1.30.2');
  });

  it('a calendar title holding markup shows literally', async () => {
    await program.service.control('POST', '/user-event-groups', {
      groups: [{ id: 'g1', title: '<img src=x onerror=alert(1)>', start_time: new Date(Date.now() + 3_600_000).toISOString() }],
    });
    const page = await program.open('main');
    await page.getByText('<img src=x onerror=alert(1)>', { exact: true }).waitFor();
    expect(await page.locator('.calendar-module img').count()).toBe(0);
  });
});

describe.skipIf(!haveBinaries()).skip('offline at start (waiting for cmd_check_connectivity and the online checker)', () => {
  const program = new Program();
  beforeAll(() => program.start({ serviceUp: false }));
  afterAll(() => program.stop());

  it('shows the offline page until the online checker sees the service back', async () => {
    const page = await program.open('main');
    await page.getByText("You're offline").waitFor();
    await program.service.start();
    await page.getByText("You're offline").waitFor({ state: 'detached', timeout: 60_000 });
  });
});
