// Signing in as a browser would: the opened link is followed at the local service and
// its tolvex://auth/callback link handed to a second start of the program, as the
// system's URL handler would.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { apiGet } from './support/session';

async function recordAuthEvents(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as any;
    w.__authEvents = [];
    return w.__TOLVEX_BRIDGE__.event.listen('auth-state-changed', (e: any) => w.__authEvents.push(e.payload));
  });
}

describe.skipIf(!haveBinaries())('sign-in through the browser', () => {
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

  it('a page\'s GET "/users/me" reaches the service with Bearer, the app-info header and the user id', async () => {
    const main = program.pages[0];
    // The user id header follows the signed-in user once the program has fetched it.
    const user = await until('the current user', () => main.evaluate(async () =>
      (await (window as any).__TOLVEX_BRIDGE__.invoke('get_auth_state')).current_user?.id));
    await program.service.control('DELETE', '/requests');
    // The request path of the page: the HTTP plugin, which adds the sign-in's headers natively.
    const status = await main.evaluate(async (url) => {
      const b = (window as any).__TOLVEX_BRIDGE__;
      const rid = await b.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [], data: null } });
      return (await b.invoke('plugin:http|fetch_send', { rid })).status;
    }, program.service.base() + '/users/me');
    expect(status).toBe(200);
    type Logged = { method: string; target: string; headers: [string, string][] };
    const log = await program.service.control<{ requests: Logged[] }>('GET', '/requests');
    const header = (r: Logged, name: string) => r.headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];
    const origin = new URL(main.url()).origin;
    const me = log.requests.find((r) => r.method === 'GET' && r.target === '/users/me' && header(r, 'Origin') === origin);
    expect(me).toBeDefined();
    expect(header(me!, 'Authorization')).toMatch(/^Bearer /);
    expect(header(me!, 'X-Tolvex-App-Info')).toBe('@app/desktop:v1.30.2');
    expect(header(me!, 'X-Tolvex-App-User-Id')).toBe(String(user));
  });

  it('the page\'s analytics reach the service with the super properties, and the user\'s profile is set', async () => {
    type Sink = { events: { event: string; properties: Record<string, unknown> }[];
                  profile_updates: { distinct_id: string; set: Record<string, unknown> }[] };
    const sink = await until('the home page view', async () => {
      const s = await program.service.control<Sink>('GET', '/analytics');
      return s.events.some((e) => e.event === 'Desktop - Home') && s.profile_updates.length > 0 ? s : null;
    });
    const home = sink.events.find((e) => e.event === 'Desktop - Home')!;
    expect(home.properties.client_app).toBe('desktop');
    expect(home.properties.user_agent).toMatch(/Chrome/);
    expect(typeof home.properties.os_version).toBe('string');
    const user = await program.pages[0].evaluate(async () =>
      (await (window as any).__TOLVEX_BRIDGE__.invoke('get_auth_state')).current_user.id);
    expect(sink.profile_updates.some((u) => u.distinct_id === String(user) && u.set.distinct_id === String(user))).toBe(true);
  });

  it('a calendar title holding markup shows literally', async () => {
    await program.service.control('POST', '/user-event-groups', {
      groups: [{ id: 'g1', title: '<img src=x onerror=alert(1)>', start_time: new Date(Date.now() + 3_600_000).toISOString() }],
    });
    const page = await program.open('main');
    await page.getByText('<img src=x onerror=alert(1)>', { exact: true }).waitFor();
    expect(await page.locator('.calendar-module img').count()).toBe(0);
  });

  it('shows the survey banner behind its gate to an installation 20 days old and opens the survey', async () => {
    await program.service.control('POST', '/gates', { gates: { desktop_survey_banner: true } });
    // A window's bridge answers its latest page only: one page sets the installation
    // time through its request path, the next one shows the home page. The first
    // page's home stores the installation time itself where none is stored yet, so
    // that is waited for first, or it could overwrite the one set here.
    const first = await program.open('main');
    const userId = await first.evaluate(async () =>
      (await (window as any).__TOLVEX_BRIDGE__.invoke('get_auth_state')).current_user.id);
    await until('the stored installation time', async () =>
      (await apiGet<{ desktopAppInstalledAt?: string }>(program, Number(userId), '/users/me/metadata')).desktopAppInstalledAt);
    const status = await first.evaluate(async (url) => {
      const b = (window as any).__TOLVEX_BRIDGE__;
      const body = JSON.stringify({ desktopAppInstalledAt: new Date(Date.now() - 20 * 86_400_000).toISOString() });
      const rid = await b.invoke('plugin:http|fetch', { clientConfig: { method: 'PATCH', url,
        headers: [['Content-Type', 'application/json']], data: Array.from(new TextEncoder().encode(body)) } });
      return (await b.invoke('plugin:http|fetch_send', { rid })).status;
    }, program.service.base() + '/users/me/metadata');
    expect(status).toBe(200);
    const page = await program.open('main');
    await page.getByText('Take survey', { exact: true }).click();
    const user = await page.evaluate(async () =>
      (await (window as any).__TOLVEX_BRIDGE__.invoke('get_auth_state')).current_user.id);
    const opened = await until('the survey link', () => program.opened().find((l) => l.includes('/survey#')));
    expect(new URLSearchParams(new URL(opened).hash.slice(1)).get('user_id')).toBe(String(user));
    await page.getByText('Take survey', { exact: true }).waitFor({ state: 'detached' });
  });
});

describe.skipIf(!haveBinaries())('offline at start', () => {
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
