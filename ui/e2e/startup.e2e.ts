// The program's own pages in chromium: start-up, the landing page, the bridge's
// origin check and the log of rejected commands.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveBinaries, Program, until } from './support/harness';

const ready = haveBinaries();

describe.skipIf(!ready)('a signed-out start', () => {
  const program = new Program();
  beforeAll(() => program.start());
  afterAll(() => program.stop());

  it('shows the landing page in main once initialisation is true, with its texts', async () => {
    const page = await program.open('main');
    await page.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    expect(await page.evaluate(() => document.documentElement.className)).toContain('window-main');
    expect(new URL(page.url()).pathname).toBe('/landing');
    // The development tier hands the page the effective values: the service's own port.
    expect(await page.evaluate(() => (window as any).__TOLVEX_STAGE__?.apiBaseUrl)).toBe(program.service.base());
    for (const text of ['Sign in', 'Create an Account', "You'll complete sign-in in your browser for a secure experience."]) {
      expect(await page.getByText(text, { exact: true }).count()).toBe(1);
    }
  });

  it('keeps a window blank until initialisation is true', async () => {
    const context = await program.browser!.newContext({ ignoreHTTPSErrors: true });
    // The page's bridge answers the initialisation poll with false until the test lets it through.
    await context.addInitScript(() => {
      const w = window as any;
      w.__initialised = false;
      w.__polls = 0;
      let bridge: any;
      Object.defineProperty(w, '__TOLVEX_BRIDGE__', {
        configurable: true,
        get: () => bridge,
        set: (b: any) => {
          const invoke = b.invoke;
          b.invoke = (cmd: string, args: unknown) => {
            if (cmd === 'get_app_initialization_state' && !w.__initialised) { w.__polls++; return Promise.resolve(false); }
            return invoke(cmd, args);
          };
          bridge = b;
        },
      });
    });
    const page = await context.newPage();
    await page.goto(program.pageUrl('main'));
    await until('several polls', () => page.evaluate(() => (window as any).__polls >= 5));
    expect(await page.evaluate(() => document.getElementById('root')!.childElementCount)).toBe(0);
    await page.evaluate(() => { (window as any).__initialised = true; });
    await page.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    await context.close();
  });

  it('"Sign in" opens the sign-in link in the browser', async () => {
    const page = await program.open('main');
    await page.getByText('Sign in', { exact: true }).click();
    const link = await until('the opened link', () => program.opened().find((l) => l.includes('/analytics/signin')));
    const url = new URL(link);
    expect(url.origin).toBe(program.service.base());
    expect([...url.searchParams.keys()].slice(0, 3)).toEqual(['return_url', 'appView', 'signup_source']);
    expect(url.searchParams.get('signup_source')).toBe('desktop_app');
  });

  it('logs a rejected command of a page with its text', async () => {
    const page = await program.open('main');
    await page.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    await page.evaluate(() => { void (window as any).__TOLVEX_BRIDGE__.invoke('cmd_no_such_command_here'); });
    await until('the log line', () => /webview.*cmd_no_such_command_here/.test(program.logText()));
  });

  it('refuses the bridge to a page served from another origin', async () => {
    await program.service.control('POST', '/assets', {
      path: '/foreign.html', content_type: 'text/html',
      body: '<!doctype html><title>foreign</title><p id="r">waiting</p>',
    });
    const context = await program.browser!.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(program.service.base() + '/foreign.html');
    const bridgeUrl = program.state!.url.replace(/^http/, 'ws').replace(/\/$/, '') +
      `/bridge?label=main&token=${program.state!.token}`;
    const outcome = await page.evaluate((url) => new Promise<string>((resolve) => {
      const ws = new WebSocket(url);
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('refused');
      setTimeout(() => resolve('timeout'), 5000);
    }), bridgeUrl);
    expect(outcome).toBe('refused');
    const script = await page.evaluate(async (u) => {
      try { return (await fetch(u)).status; } catch { return 'blocked'; }
    }, program.state!.url.replace(/\/$/, '') + '/__tolvex__/bridge.js?label=main');
    expect(script).not.toBe(200);
    await context.close();
  });
});
