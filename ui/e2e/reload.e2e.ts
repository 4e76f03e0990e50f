// A page of the program in a browser, moved on from its first address: a
// reload, and a bookmark of its path opened in another tab, come back with
// the bridge for the browser that holds the run's cookie, and the address
// never shows the token.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';

describe.skipIf(!haveBinaries())('a reload and a bookmark of a page path', () => {
  const program = new Program();
  let main: Page;
  const works = (page: Page) =>
    page.evaluate(() => (window as any).__TOLVEX_BRIDGE__.invoke('get_app_initialization_state'));

  beforeAll(async () => {
    await program.start({ signedIn: true });
    main = await program.open('main');
    await until('the home page', () => new URL(main.url()).pathname === '/home');
  });
  afterAll(() => program.stop());

  it('a reload of a page the router moved to keeps the window and its bridge', async () => {
    await main.getByRole('link', { name: 'Reports' }).click();
    await until('the reports page', () => new URL(main.url()).pathname === '/reports');
    expect(new URL(main.url()).searchParams.has('label')).toBe(false);
    await main.reload();
    await main.getByRole('heading', { name: 'Reports' }).waitFor({ timeout: 20_000 });
    const address = new URL(main.url());
    expect(address.pathname).toBe('/reports');
    expect(address.searchParams.get('label')).toBe('main');
    expect(address.searchParams.has('token')).toBe(false);
    expect(await works(main)).toBe(true);
    expect(await main.evaluate(() => (window as any).__TOLVEX_TRANSPORT__.label)).toBe('main');
  });

  it('a bookmark of a path, opened in a new tab of the same browser, opens the main window', async () => {
    const tab = await main.context().newPage();
    await tab.goto(program.state!.url.replace(/\/$/, '') + '/calendar');
    // A fresh tab loads the page twice (the second time with its window's
    // label), which a loaded machine has taken over 20 s to do.
    await tab.getByRole('heading', { name: 'Calendar' }).waitFor({ timeout: 45_000 }).catch(async (e: unknown) => {
      const text = await tab.locator('body').innerText().catch(() => '(no body)');
      throw new Error(`the bookmarked page did not show its heading at ${tab.url()}: ${text.slice(0, 300)}`, { cause: e });
    });
    expect(new URL(tab.url()).searchParams.get('label')).toBe('main');
    expect(await works(tab)).toBe(true);
    await tab.close();
  });
});
