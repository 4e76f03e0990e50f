// Starts the local service and the program (headless, test control, a temporary
// home) and opens its windows' pages in chromium. Ends only what it started, by pid.
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get as httpsGet } from 'node:https';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { PulseDaemon } from './pulse';

const DESKTOP = process.env.TOLVEX_DESKTOP_BIN ?? '';
const SERVICE = process.env.TOLVEX_LOCAL_SERVICE_BIN ?? '';
// The local service's default user (whom its sign-in stand-in signs in).
export const DEFAULT_USER_ID = 1001;
// The build's update-signing secret, so that the service can seed signed releases.
const UPDATE_KEY = process.env.TOLVEX_UPDATE_KEY ?? '';

export function desktopBinary(): string { return DESKTOP; }
export function haveUpdateKey(): boolean { return UPDATE_KEY !== '' && existsSync(UPDATE_KEY); }

export function haveBinaries(): boolean {
  return existsSync(DESKTOP) && existsSync(SERVICE) && existsSync('/usr/bin/chromium');
}

export async function until<T>(what: string, probe: () => T | undefined | null | Promise<T | undefined | null>, ms = 20_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v !== undefined && v !== null && v !== false) return v as T;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.pid === undefined) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { process.kill(child.pid!, 'SIGKILL'); } catch { /* gone */ } }, 5000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { process.kill(child.pid!, 'SIGTERM'); } catch { resolve(); }
  });
}

export class LocalService {
  child?: ChildProcess;
  https = 0;
  http = 0;
  constructor(readonly dir: string) {}
  async start(): Promise<void> {
    const portFile = join(this.dir, 'ports.json');
    rmSync(portFile, { force: true });
    this.child = spawn(SERVICE, ['--port', String(this.https), '--http-port', String(this.http), '--tls-dir', join(this.dir, 'tls'),
                                 '--port-file', portFile, '--data-dir', join(this.dir, 'data'),
                                 ...(haveUpdateKey() ? ['--update-key', UPDATE_KEY] : [])], { stdio: 'ignore' });
    const ports = await until('the local service', () => {
      try { return JSON.parse(readFileSync(portFile, 'utf8')) as { https: number; http: number }; } catch { return null; }
    });
    this.https = ports.https;
    this.http = ports.http;
  }
  stop(): Promise<void> { return stop(this.child); }
  async control<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    const r = await fetch(`http://127.0.0.1:${this.http}/control${path}`, {
      method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined });
    if (!r.ok) throw new Error(`control ${method} ${path}: ${r.status}`);
    return (r.status === 204 ? null : await r.json()) as T;
  }
  base(): string { return `https://127.0.0.1:${this.https}`; }
  // Follows `link` as a browser would, answering the redirect's Location (the service's test CA trusted).
  redirectOf(link: string): Promise<string> {
    const ca = readFileSync(join(this.dir, 'tls', 'ca.pem'));
    return new Promise((resolve, reject) => {
      httpsGet(link, { ca }, (res) => {
        res.resume();
        const location = res.headers.location;
        if (res.statusCode === 302 && location) resolve(location); else reject(new Error(`no redirect: ${res.statusCode}`));
      }).on('error', reject);
    });
  }
}

export class TestControl {
  constructor(readonly socket: string) {}
  // One request line and its answer. A connection that closes without an answer (an
  // instance on its way out) or none within `ms` fails naming the request, so that no
  // step waits on it for ever and a probe under `until` asks again.
  request(line: Record<string, unknown>, ms = 30_000): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const c = createConnection(this.socket);
      let text = '';
      let settled = false;
      const settle = (f: () => void) => { if (!settled) { settled = true; clearTimeout(bound); f(); } };
      const failed = (why: string) => settle(() => { c.destroy(); reject(new Error(`test control ${String(line.op)}: ${why}`)); });
      const bound = setTimeout(() => failed(`no answer within ${ms} ms`), ms);
      c.on('data', (d) => {
        text += d.toString();
        const nl = text.indexOf('\n');
        if (nl >= 0) {
          c.end();
          const answer = JSON.parse(text.slice(0, nl));
          settle(() => { if (answer.ok === false) reject(new Error(JSON.stringify(answer.error))); else resolve(answer.value ?? null); });
        }
      });
      c.on('error', (e) => settle(() => reject(e)));
      c.on('close', () => failed('the connection closed without an answer'));
      c.write(JSON.stringify(line) + '\n');
    });
  }
  // Whether a program listens on the socket now: false while the file is missing
  // (ENOENT) or left by an instance that has gone (ECONNREFUSED).
  accepts(): Promise<boolean> {
    return new Promise((resolve) => {
      const c = createConnection(this.socket);
      c.once('connect', () => { c.end(); resolve(true); });
      c.once('error', () => resolve(false));
    });
  }
}

export interface WindowInfo { label: string; width?: number; height?: number }

export class Program {
  readonly home: string;
  readonly dir: string;
  readonly service: LocalService;
  readonly control: TestControl;
  child?: ChildProcess;
  browser?: Browser;
  state?: { url: string; token: string };
  readonly pages: Page[] = [];
  // The private sound server the program records from, when started with `pulse`.
  pulse?: PulseDaemon;
  // The program's working folder (holding the developer token pair when started signed in).
  cwd?: string;

  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'tolvex-e2e-'));
    this.home = join(this.dir, 'home');
    mkdirSync(this.home);
    this.service = new LocalService(join(this.dir, 'service'));
    this.control = new TestControl(join(this.dir, 'control.sock'));
    // A recording stand-in for the system's URL handler.
    const bin = join(this.dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(this.dir, 'opened.txt')}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
  }

  // Variables of the program's environment beyond the harness's own (set before start).
  extraEnv: NodeJS.ProcessEnv = {};

  env(): NodeJS.ProcessEnv {
    return { ...process.env, ...this.extraEnv, PATH: `${join(this.dir, 'bin')}:${process.env.PATH}`, TOLVEX_HOST: 'headless',
             TOLVEX_HOME: this.home, DISABLE_KEYRING: '1', TOLVEX_TEST_CONTROL: this.control.socket,
             TOLVEX_CONFIG_OVERRIDE: join(this.dir, 'override.json'),
             ...(this.pulse ? { PULSE_SERVER: this.pulse.server() } : {}) };
  }

  writeOverride(): void {
    const base = this.service.base();
    const port = this.service.https;
    const pattern = `^(https://)?127\\.0\\.0\\.1(:${port})?(/.*)?$`;
    writeFileSync(join(this.dir, 'override.json'), JSON.stringify({
      api_base_url: base, telemetry_base_url: base, analytics_base_url: base + '/telemetry/analytics',
      feature_gate_base_url: base + '/telemetry/gates', web_app_origin: base,
      update_feed_url: base + '/updates/latest.json',
      error_reporting_dsn: `https://0123456789abcdef0123456789abcdef@127.0.0.1:${port}/1`,
      connectivity_probe_url: `http://127.0.0.1:${this.service.http}/generate_204`,
      allowed_api_host_pattern: pattern, recordings_host_pattern: pattern,
      ca_file: join(this.service.dir, 'tls', 'ca.pem'),
    }));
  }

  // `signedIn`: the program starts signed in as the service's default user, from a
  // developer token pair in a .env file of its working folder. `executable`: another
  // copy of the program (an installed layout) in place of the build's. The default
  // user's onboarding is complete (its sign-in opens the main layout) unless
  // `onboarded` is false.
  async start({ serviceUp = true, pulse = false, signedIn = false, executable = DESKTOP, onboarded = true } = {}): Promise<void> {
    if (pulse) {
      this.pulse = new PulseDaemon();
      await this.pulse.start();
    }
    await this.service.start();
    this.writeOverride();
    if (signedIn) {
      const t = await this.service.control<{ access_token: string; refresh_token: string }>('POST', '/tokens', {});
      writeFileSync(join(this.dir, '.env'), `DEV_ACCESS_TOKEN=${t.access_token}\nDEV_REFRESH_TOKEN=${t.refresh_token}\n`);
    }
    if (!serviceUp) await this.service.stop();
    if (signedIn) this.cwd = this.dir;
    this.child = spawn(executable, ['--full-app'], { env: this.env(), stdio: 'ignore', cwd: this.cwd });
    await this.awaitState();
    if (onboarded) {
      await this.control.request({ op: 'invoke', window: 'main', cmd: 'sync_enabled_steps',
                                   args: { userId: DEFAULT_USER_ID, enabledSteps: [] } });
    }
    this.browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
                                           args: ['--no-sandbox', '--disable-dev-shm-usage'] });
  }

  // The running instance's address and its test control, once it has published the
  // one and listens on the other. The socket file alone is no sign: an instance that
  // restarts into another leaves its socket behind, and the next one replaces it.
  async awaitState(): Promise<void> {
    try {
      const stateFile = join(this.home, 'run', 'headless.json');
      this.state = await until('headless.json', () => {
        try { return JSON.parse(readFileSync(stateFile, 'utf8')) as { url: string; token: string }; } catch { return null; }
      });
      await until(`the test control socket ${this.control.socket} to accept`, () => this.control.accepts(), 30_000);
      // The control listens before the program has made its windows, and a call
      // as one of them is refused until it has.
      await until('the main window', async () => (await this.windows().catch(() => [])).some((w) => w.label === 'main'), 30_000);
    } catch (e) {
      // Whether the program still runs, and the end of its log, tell a slow
      // start from one that ended or stopped.
      const ended = this.child ? (this.child.exitCode ?? this.child.signalCode) : null;
      throw new Error(`${(e as Error).message}; the program ${ended !== null ? `ended (${ended})` : 'still runs'}, ` +
                      `its log ends:\n${this.logText().slice(-4000)}`);
    }
  }

  private clockRunning = false;
  private clockLoop?: Promise<void>;

  // With TOLVEX_CLOCK=manual in `extraEnv`: moves the program's clock on in
  // steps of `stepMs` as real time passes, until `holdClock`.
  runClock(stepMs = 50): void {
    if (this.clockRunning) return;
    this.clockRunning = true;
    this.clockLoop = (async () => {
      while (this.clockRunning) {
        await this.control.request({ op: 'advance', ms: stepMs }).catch(() => {});
        await new Promise((r) => setTimeout(r, stepMs));
      }
    })();
  }

  // Stops the program's clock; answers once the last step has been answered.
  async holdClock(): Promise<void> {
    this.clockRunning = false;
    await this.clockLoop;
  }

  // Ends the program at once (SIGKILL by its pid), as a crash would.
  async kill(): Promise<void> {
    const child = this.child;
    if (!child || child.exitCode !== null || child.pid === undefined) return;
    const gone = new Promise((r) => child.once('exit', r));
    process.kill(child.pid, 'SIGKILL');
    await gone;
  }

  // Starts the program again over the same home, after an exit or a kill.
  async relaunch(executable = DESKTOP): Promise<void> {
    rmSync(join(this.home, 'run', 'headless.json'), { force: true });
    rmSync(this.control.socket, { force: true });
    this.child = spawn(executable, ['--full-app'], { env: this.env(), stdio: 'ignore', cwd: this.cwd });
    await this.awaitState();
  }

  // Asks the running instance to exit and waits until it has withdrawn its address.
  async exit(): Promise<void> {
    await this.control.request({ op: 'exit', code: 0 }).catch(() => {});
    await until('the exit', () => !existsSync(join(this.home, 'run', 'headless.json')));
    if (this.child && this.child.exitCode === null) await new Promise((r) => this.child!.once('exit', r));
  }

  // The first file called `name` below the temporary home.
  findFile(name: string): string | null {
    const walk = (dir: string): string | null => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = join(dir, e.name);
        if (e.isDirectory()) { const found = walk(p); if (found) return found; } else if (e.name === name) return p;
      }
      return null;
    };
    return walk(this.home);
  }

  // Signs the program in as the service's sign-in stand-in would through the browser.
  async signIn(): Promise<void> {
    const callbackUrl = await this.service.redirectOf(this.service.base() + '/analytics/signin');
    await this.handOver(callbackUrl);
  }

  // A second start of the program with a link, as the system's URL handler would.
  // It ends once the running instance has the link; one that has not ended
  // after 30 s is killed by its pid and the hand-over fails by name.
  handOver(link: string): Promise<number | null> {
    const second = spawn(DESKTOP, [link], { env: this.env(), stdio: 'ignore' });
    return new Promise((resolve, reject) => {
      const bound = setTimeout(() => {
        try { process.kill(second.pid!, 'SIGKILL'); } catch { /* gone */ }
        reject(new Error(`the second start with ${link.split('?')[0]} did not end within 30 s`));
      }, 30_000);
      second.once('exit', (code) => { clearTimeout(bound); resolve(code); });
    });
  }

  opened(): string[] {
    try { return readFileSync(join(this.dir, 'opened.txt'), 'utf8').split('\n').filter(Boolean); } catch { return []; }
  }

  async windows(): Promise<WindowInfo[]> {
    return (await this.control.request({ op: 'windows' })) as WindowInfo[];
  }

  pageUrl(label: string, path = '/index.html'): string {
    return `${this.state!.url.replace(/\/$/, '')}${path}?label=${encodeURIComponent(label)}&token=${this.state!.token}`;
  }

  // The main window's page, signed in from its welcome page and on the home page.
  async openSignedIn(): Promise<Page> {
    const page = await this.open('main');
    await page.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    await this.signIn();
    await until('the home page', () => new URL(page.url()).pathname === '/home');
    return page;
  }

  async open(label: string, { clock = false } = {}): Promise<Page> {
    const info = (await this.windows()).find((w) => w.label === label);
    const context = await this.browser!.newContext({ viewport: { width: info?.width ?? 1200, height: info?.height ?? 800 },
                                                     ignoreHTTPSErrors: true });
    const page = await context.newPage();
    if (clock) await page.clock.install();
    await page.goto(this.pageUrl(label));
    this.pages.push(page);
    return page;
  }

  // The text of every Tolvex.log below the temporary home.
  logText(): string {
    const found: string[] = [];
    const walk = (dir: string) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.name === 'Tolvex.log') found.push(readFileSync(p, 'utf8'));
      }
    };
    walk(this.home);
    return found.join('');
  }

  async stop(): Promise<void> {
    await this.holdClock();
    await this.browser?.close().catch(() => {});
    if (this.child && this.child.exitCode === null) {
      await this.control.request({ op: 'exit', code: 0 }).catch(() => {});
      await Promise.race([new Promise((r) => this.child!.once('exit', r)), new Promise((r) => setTimeout(r, 5000))]);
    }
    await stop(this.child);
    // An instance the program started into (a restart after an update) is asked to exit too.
    const stateFile = join(this.home, 'run', 'headless.json');
    for (let i = 0; i < 3 && existsSync(stateFile); ++i) {
      await this.control.request({ op: 'exit', code: 0 }).catch(() => {});
      await until('the restarted instance\'s exit', () => !existsSync(stateFile), 10_000).catch(() => {});
    }
    await this.service.stop();
    await this.pulse?.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
