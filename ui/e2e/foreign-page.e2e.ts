// A hostile page on another port of 127.0.0.1, in the browser that holds the
// program's cookie: it cannot learn the run's token or reach a window's commands,
// while the program's own page still opens from the cookie alone.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveBinaries, Program } from './support/harness';

const ready = haveBinaries();

// What the hostile page found out: every text its stand-in WebSocket was given,
// whether the transport script ran, and whether a socket of its own opened.
const HOSTILE_PAGE = `<!doctype html><title>elsewhere</title><script>
window.__seen = [];
window.__done = (async () => {
  const Real = window.WebSocket;
  window.WebSocket = function (url) { window.__seen.push(String(url)); return { send() {}, close() {} }; };
  const script = await new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = window.__target + '/__tolvex__/bridge.js?label=main';
    s.onload = () => resolve('loaded');
    s.onerror = () => resolve('refused');
    document.head.appendChild(s);
  });
  window.WebSocket = Real;
  const socket = await new Promise((resolve) => {
    const ws = new Real(window.__target.replace(/^http/, 'ws') + '/bridge?label=main');
    ws.onopen = () => { ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'get_auth_state', payload: {} })); resolve('open'); };
    ws.onerror = () => resolve('refused');
    setTimeout(() => resolve('timeout'), 5000);
  });
  let page = 'refused';
  try { page = (await fetch(window.__target + '/index.html?label=main', { credentials: 'include' })).status; } catch { /* blocked */ }
  return { script, socket, page, seen: window.__seen, transport: !!window.__TOLVEX_TRANSPORT__ };
})();
</script>`;

describe.skipIf(!ready)('a page of another loopback port', () => {
  const program = new Program();
  let server: Server;
  let hostileOrigin = '';
  beforeAll(async () => {
    await program.start();
    server = createServer((_req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(HOSTILE_PAGE); });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    hostileOrigin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(async () => {
    await new Promise((resolve) => server?.close(resolve));
    await program.stop();
  });

  it('cannot learn the token or invoke a command, with the program\'s cookie in the browser', async () => {
    const context = await program.browser!.newContext();
    // The program's own page, opened with the token, leaves its cookie in the browser.
    const own = await context.newPage();
    await own.goto(program.pageUrl('main'));
    await own.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    expect((await context.cookies()).some((c) => c.value === program.state!.token)).toBe(true);

    const hostile = await context.newPage();
    await hostile.addInitScript((target) => { (window as any).__target = target; }, program.state!.url.replace(/\/$/, ''));
    await hostile.goto(hostileOrigin + '/');
    const found = await hostile.evaluate(() => (window as any).__done);
    expect(found.script).toBe('refused');
    expect(found.transport).toBe(false);
    expect(found.socket).toBe('refused');
    expect(found.page).not.toBe(200);
    const token = program.state!.token;
    expect(JSON.stringify(found)).not.toContain(token);
    expect(await hostile.content()).not.toContain(token);
    await context.close();
  });

  it('opens the program\'s page by a top-level navigation with the cookie alone', async () => {
    const context = await program.browser!.newContext();
    const first = await context.newPage();
    await first.goto(program.pageUrl('main'));
    await first.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    // A bookmark of the page, without the token: the page and its bridge work.
    const again = await context.newPage();
    await again.goto(program.state!.url.replace(/\/$/, '') + '/index.html?label=main');
    await again.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    expect(await again.evaluate(() => (window as any).__TOLVEX_BRIDGE__.invoke('get_app_initialization_state'))).toBe(true);
    await context.close();
  });
});
