// The update offer against the program and the local service's signed feed: none for a
// copy outside the install layout (it could never install), and inside one the toast,
// the install and the restart into the new version;
// an update found during a recording waits for its end.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { desktopBinary, haveBinaries, haveUpdateKey, Program, until } from './support/harness';
import { grantPermissions, signIn } from './support/recording';
import { calls, openSpied } from './support/spy';

const ready = haveBinaries() && haveUpdateKey();
const TARGET = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';
const SHOTS = join(dirname(fileURLToPath(import.meta.url)), '../../build/screenshots/27u');

async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name) });
}

// A .tar.gz holding bin/tolvex-desktop with `script`, as Base64.
function packageOf(dir: string, script: string): string {
  const tree = join(dir, `package-${Date.now()}-${Math.random().toString(16).slice(2)}`);
  mkdirSync(join(tree, 'bin'), { recursive: true });
  writeFileSync(join(tree, 'bin', 'tolvex-desktop'), script, { mode: 0o755 });
  execFileSync('tar', ['czf', join(tree, 'p.tar.gz'), '-C', tree, 'bin']);
  return readFileSync(join(tree, 'p.tar.gz')).toString('base64');
}

function seed(program: Program, version: string, script = '#!/bin/sh\nexit 0\n') {
  return program.service.control('POST', '/updates', {
    version, notes: 'Fixes', pub_date: '2026-12-01T00:00:00Z',
    platforms: { [TARGET]: { file_name: 'tolvex.tar.gz', body_base64: packageOf(program.dir, script) } },
  });
}

async function packageDownloads(program: Program): Promise<number> {
  const log = await program.service.control<{ requests: { target: string }[] }>('GET', '/requests');
  return log.requests.filter((r) => r.target.startsWith('/updates/packages/')).length;
}

// Delays every package download, so that the installing look and an overlapping install can be seen.
function slowDownloads(program: Program, ms: number) {
  return program.service.control('POST', '/scripts', {
    method: 'GET', path: '/updates/packages/*/*/*', replies: [{ delay_ms: ms, pass_through: true, count: 0 }] });
}

// The build's program and the media module it loads to record placed in an install
// layout under `root` (only an installed copy is offered updates); answers the
// installed program's path.
function installLayout(root: string): string {
  const installed = join(root, 'versions', '1.30.2', 'bin', 'tolvex-desktop');
  mkdirSync(dirname(installed), { recursive: true });
  for (const [from, to] of [[desktopBinary(), installed],
                            [join(dirname(desktopBinary()), 'tolvex-media.so'), join(dirname(installed), 'tolvex-media.so')]]) {
    try { linkSync(from, to); } catch { copyFileSync(from, to); }
  }
  symlinkSync(join('versions', '1.30.2'), join(root, 'current'));
  return installed;
}

describe.skipIf(!ready)('a copy outside the install layout', () => {
  const program = new Program();
  beforeAll(() => program.start());
  afterAll(() => program.stop());

  // It can never install, so a release at the feed is offered neither by the page's
  // check nor by the tray's.
  it('answers no update to the page and to the tray while the feed has a release', async () => {
    await seed(program, '9.9.9');
    const page = await program.open('main');
    await page.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
    expect(await page.evaluate(() => (window as any).__TOLVEX_BRIDGE__.invoke('plugin:updater|check', {}))).toBeNull();
    await program.signIn();
    await until('the home page', () => new URL(page.url()).pathname === '/home');
    await until('the tray\'s update item', async () => {
      const tray = (await program.control.request({ op: 'tray' })) as { menu?: { id?: string }[] } | null;
      return JSON.stringify(tray).includes('check-updates');
    });
    const tray = JSON.stringify(await program.control.request({ op: 'tray' }));
    expect(tray).toContain('Check for Updates');
    expect(tray).not.toContain('Install Update');
    // The main layout subscribes to the tray's checks as it mounts, through a round trip
    // to the native side, a moment after the home page shows: a check clicked before the
    // subscription is in place reaches nobody.
    const none = page.getByText("No updates available — You're on the latest version.");
    await until('the no-update toast', async () => {
      await program.control.request({ op: 'tray', click: 'check-updates' });
      return await none.waitFor({ timeout: 2_000 }).then(() => true, () => null);
    });
    expect(await page.getByText('Update Available: 9.9.9').count()).toBe(0);
    expect(await packageDownloads(program)).toBe(0);
    await shot(page, 'update-none.png');
  });
});

describe.skipIf(!ready)('the update offer of an installed copy', () => {
  const program = new Program();
  const root = join(program.dir, 'install');
  const marker = join(program.dir, 'started.txt');
  const installed = join(root, 'versions', '1.30.2', 'bin', 'tolvex-desktop');
  // A new version's program notes its start, then runs the build's program.
  const newVersion = (v: string) =>
    `#!/bin/sh\nprintf '%s\\n' '${v}' >> '${marker}'\nexec '${installed}' "$@"\n`;
  const starts = () => (existsSync(marker) ? readFileSync(marker, 'utf8').split('\n').filter(Boolean) : []);

  beforeAll(async () => {
    installLayout(root);
    await program.start({ executable: installed });
  });
  afterAll(() => program.stop());

  it('installs from the toast and restarts into the installed version', async () => {
    await seed(program, '9.9.9', newVersion('9.9.9'));
    const page = await program.open('main');
    const before = program.state!.url;
    await page.getByRole('button', { name: 'Update App Now' }).click();
    await until('the new version\'s start', () => starts().includes('9.9.9'), 30_000);
    expect(readlinkSync(join(root, 'current'))).toBe(join('versions', '9.9.9'));
    await until('the restarted instance', async () => {
      await program.awaitState();
      return program.state!.url !== before;
    }, 30_000);
    const again = await program.open('main');
    await again.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
  });

  it('a page install while the tray installs downloads the package once', async () => {
    await seed(program, '9.9.10', newVersion('9.9.10'));
    await program.service.control('DELETE', '/requests');
    // The tray's download must still be under way when the page's install is
    // refused and its error shown, however loaded the machine: the package
    // is held back far longer than those steps take.
    await slowDownloads(program, 20_000);
    const page = await program.openSignedIn();
    await until('the tray\'s update item', async () =>
      JSON.stringify(await program.control.request({ op: 'tray' })).includes('Install Update'));
    await page.getByText('Update Available: 9.9.10').waitFor({ timeout: 20_000 });
    await program.control.request({ op: 'tray', click: 'check-updates' });
    await until('the tray\'s download', async () => (await packageDownloads(program)) === 1);
    await page.getByRole('button', { name: 'Update App Now' }).click();
    await page.getByText('There was an error downloading and installing the update.').waitFor({ timeout: 20_000 });
    const before = program.state!.url;
    await until('the tray\'s restart', () => starts().includes('9.9.10'), 60_000);
    await until('the restarted instance', async () => {
      await program.awaitState();
      return program.state!.url !== before;
    }, 30_000);
    expect(readlinkSync(join(root, 'current'))).toBe(join('versions', '9.9.10'));
    expect(await packageDownloads(program)).toBe(1);
    await program.service.control('DELETE', '/scripts');
  }, 150_000);
});

describe.skipIf(!haveBinaries())('the restore after a forced update', () => {
  const program = new Program();
  beforeAll(async () => {
    await program.start();
    await program.openSignedIn();
  });
  afterAll(() => program.stop());

  // Ends the program, sets the forced-update marker as an update's restart leaves it, starts again.
  async function restartWithMarker(): Promise<string> {
    await program.exit();
    const file = await until('app_state.json', () => program.findFile('app_state.json'));
    const state = JSON.parse(readFileSync(file, 'utf8'));
    writeFileSync(file, JSON.stringify({ ...state, forced_update_restore_pending: true }));
    await program.relaunch();
    return file;
  }

  it('returns to the stored report page, but never to a live dashboard', async () => {
    for (const [stored, landing] of [['/report/01HZX3K7Q2', '/report/01HZX3K7Q2'], ['/dashboard/live', '/home']]) {
      const file = await restartWithMarker();
      const context = await program.browser!.newContext({ ignoreHTTPSErrors: true });
      // What the window stored before the update's restart.
      await context.addInitScript((route) => { localStorage.setItem('desktopLastRoute', route); }, stored);
      const page = await context.newPage();
      await page.goto(program.pageUrl('main'));
      // Without the keyring the tokens live only as long as the process: sign in again.
      await page.getByText('Welcome to Tolvex!').waitFor({ timeout: 20_000 });
      await program.signIn();
      await until('the marker taken', () => JSON.parse(readFileSync(file, 'utf8')).forced_update_restore_pending === false);
      await until(`the page at ${landing}`, () => new URL(page.url()).pathname === landing);
      await context.close();
    }
  });
});

describe.skipIf(!ready)('an install during a recording', () => {
  const program = new Program();
  beforeAll(() => program.start({ pulse: true, executable: installLayout(join(program.dir, 'install')) }));
  afterAll(() => program.stop());

  it('is refused by the native side while the recording runs', async () => {
    const page = await program.openSignedIn();
    await seed(program, '9.9.9');
    const outcome = await page.evaluate(async () => {
      const bridge = (window as any).__TOLVEX_BRIDGE__;
      await bridge.invoke('cmd_start_recording', { recordingFilename: 'recording_during_update' });
      const update = await bridge.invoke('plugin:updater|check');
      const bytesRid = await bridge.invoke('plugin:updater|download', { rid: update.rid, onEvent: new bridge.Channel(() => {}) });
      try {
        await bridge.invoke('plugin:updater|install', { updateRid: update.rid, bytesRid });
        return 'installed';
      } catch (e) {
        return String(e);
      } finally {
        await bridge.invoke('cmd_stop_recording', {}).catch(() => {});
      }
    });
    expect(outcome).toBe('cannot install an update while a recording is unsaved');
  });
});

describe.skipIf(!ready)('an update found during a recording', () => {
  const program = new Program();
  beforeAll(() => program.start({ pulse: true, executable: installLayout(join(program.dir, 'install')) }));
  afterAll(() => program.stop());

  it('stays hidden while the recording runs and shows once it has stopped', async () => {
    const page = await openSpied(program, 'main');
    await signIn(program, page);
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await record.click();
    await grantPermissions(page);
    await page.getByRole('dialog').filter({ hasText: 'Recording Consent Reminder' })
      .getByRole('button', { name: 'Start Recording' }).click();
    await page.getByRole('button', { name: 'Stop' }).waitFor();

    await seed(program, '9.9.9');
    const checksBefore = (await calls(page, 'plugin:updater|check')).length;
    // The check the tray's item asks the page for (the tray's own check may have found the
    // release by now, and its item would then install instead).
    await program.control.request({ op: 'emit', event: 'tray-check-updates', payload: 'tray_menu' });
    const found = await until('the check answered', async () =>
      (await calls(page, 'plugin:updater|check')).slice(checksBefore).find((c) => c.done));
    expect(found.error).toBeUndefined();
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    expect(await page.getByText('Update Available: 9.9.9').count()).toBe(0);

    const checksAtStop = (await calls(page, 'plugin:updater|check')).length;
    await page.getByRole('button', { name: 'Stop' }).click();
    await record.waitFor({ timeout: 30_000 });
    await page.getByText('Update Available: 9.9.9').waitFor({ timeout: 20_000 });
    expect((await calls(page, 'plugin:updater|check')).length).toBeGreaterThan(checksAtStop);
    const shownFrom = (await calls(page, 'cmd_track_mixpanel_event'))
      .filter((c) => c.args.eventName === 'desktop_update_toast_shown').map((c) => c.args.properties.source);
    expect(shownFrom).toEqual(['deferred_after_recording']);
  });
});
