// The settings dialog and the header menus against the real program: every row lands in
// app_settings.json, the folder row goes through the simulated file chooser (or the
// desktop portal, absent here), and the dialog holds the forced-update blocker.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { completeOnboarding, invokeAsMain, pagesReachService, recordCalls, recordedCalls, SCREENSHOTS, signIn, storeFile } from './support/session';

async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: `${SCREENSHOTS}${name}.png` });
}

// Signed in with onboarding already complete: the main layout opens.
async function signedIn(program: Program, id: number, gdpr = false): Promise<Page> {
  await completeOnboarding(program, id);
  const page = await signIn(program, { id, gdpr });
  await until('the home page', () => new URL(page.url()).pathname === '/home');
  await page.getByRole('button', { name: 'User menu' }).waitFor();
  return page;
}

function settingsOf(program: Program, id: number): Record<string, unknown> {
  return (storeFile(program, 'app_settings.json')?.[`user_settings:${id}`] ?? {}) as Record<string, unknown>;
}

async function openSettings(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'User menu' }).click();
  await page.getByRole('menuitem', { name: 'Desktop App Settings' }).click();
  await page.getByRole('heading', { name: 'Desktop App Settings' }).waitFor();
}

const toggle = (page: Page, name: string) => page.getByRole('switch', { name, exact: true }).click();

describe.skipIf(!haveBinaries())('settings and menus', () => {
  let program: Program;
  afterEach(() => program?.stop());

  it('writes every row, mirrors the toolbar, chooses the folder and keeps it while the row is hidden', async () => {
    program = new Program();
    program.extraEnv = { TOLVEX_DIALOGS: 'sim' };
    await program.start();
    const page = await signedIn(program, 201);
    await recordCalls(page);
    await openSettings(page);
    await shoot(page, 'settings-not-gdpr');
    expect(await page.getByRole('heading', { name: 'Privacy' }).count()).toBe(0);

    const rows: [string, string, unknown][] = [
      ['Show Active Meeting Toolbar', 'show_toolbar', false],
      ['Recording Consent Reminder', 'show_recording_consent_modal', false],
      ['Recording Issues', 'issue_adding_tolvex_notifications', false],
      ['Report Ready', 'report_ready_notifications', false],
      ['Auto-Detect Meetings', 'meeting_detected_notifications', false],
      ['Join And Start Recording', 'join_and_start_meeting_notifications', false],
      ['Save Recordings to Computer', 'save_recordings_to_computer', true],
    ];
    for (const [label, key, value] of rows) {
      await toggle(page, label);
      await until(`${key} stored`, () => settingsOf(program, 201)[key] === value);
    }
    await page.getByLabel('Theme').selectOption('dark');
    await until('theme stored', () => settingsOf(program, 201).theme === 'dark');
    await toggle(page, 'Join And Start Recording');
    await toggle(page, 'Include solo events, like focus time, lunch, and other events with no other attendees');
    await until('solo events stored', () => settingsOf(program, 201).join_and_start_meeting_notifications_with_no_attendees === false);
    await toggle(page, 'Auto-Detect Meetings');
    await page.getByLabel('Select an app').selectOption(['zoom', 'slack']);
    await until('the apps stored', () => JSON.stringify(settingsOf(program, 201).meeting_detected_disabled_apps) === '["zoom","slack"]');
    await until('hide_toolbar', async () => (await recordedCalls(page)).some((c) => c.cmd === 'hide_toolbar'));

    // The folder: cancelled, then chosen through the simulated chooser.
    const folder = join(program.dir, 'Recordings');
    mkdirSync(folder);
    const initial = settingsOf(program, 201).recording_location;
    await program.control.request({ op: 'dialog', open: null });
    await page.getByRole('button', { name: 'Select Directory' }).click();
    await until('the chooser', async () => ((await program.control.request({ op: 'dialog' })) as unknown[]).length === 1);
    expect(settingsOf(program, 201).recording_location).toBe(initial);
    await program.control.request({ op: 'dialog', open: [folder] });
    await page.getByRole('button', { name: 'Select Directory' }).click();
    await page.getByText(folder, { exact: true }).waitFor();
    await until('the folder stored', () => settingsOf(program, 201).recording_location === folder);
    const shown = (await program.control.request({ op: 'dialog' })) as { directory: boolean }[];
    expect(shown.map((d) => d.directory)).toEqual([true, true]);
    await shoot(page, 'settings-folder');

    // Off hides the row and the menu item; the folder stays stored.
    await toggle(page, 'Save Recordings to Computer');
    await page.getByText('Recording Location').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page.getByRole('button', { name: 'User menu' }).click();
    expect(await page.getByRole('menuitem', { name: 'Open Recording Folder' }).count()).toBe(0);
    await page.getByRole('button', { name: 'User menu' }).click();
    expect(settingsOf(program, 201).recording_location).toBe(folder);

    // On again: the menu item opens the folder with the opener.
    await openSettings(page);
    await toggle(page, 'Save Recordings to Computer');
    await page.getByText('Recording Location').waitFor();
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page.getByRole('button', { name: 'User menu' }).click();
    await shoot(page, 'user-menu');
    const opened = program.opened().length;
    await page.getByRole('menuitem', { name: 'Open Recording Folder' }).click();
    await until('the folder opened', () => program.opened().slice(opened).some((l) => l.includes('Recordings')));

    // Each dialog holds the blocker while it is open.
    const blocking = (await recordedCalls(page)).filter((c) => c.cmd === 'cmd_set_forced_update_blocker').map((c) => c.args.blocking);
    expect(blocking).toEqual([true, false, true, false]);
  });

  it('a failed write leaves the shown value; without a desktop portal the chooser changes nothing; GDPR shows Privacy', async () => {
    program = new Program();
    program.extraEnv = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
    await program.start();
    // The autostart entry cannot be written where a file stands in for its folder.
    rmSync(join(program.home, 'config', 'autostart'), { recursive: true, force: true });
    writeFileSync(join(program.home, 'config', 'autostart'), '');
    const page = await signedIn(program, 202, true);
    await invokeAsMain(program, 'set_app_setting', { key: 'save_recordings_to_computer', value: true });
    await openSettings(page);
    await toggle(page, 'Automatically Launch Tolvex on Startup');
    await until('the write refused', () => /Failed to set app setting/.test(program.logText()));
    expect(await page.getByRole('switch', { name: 'Automatically Launch Tolvex on Startup' }).isChecked()).toBe(false);

    const initial = settingsOf(program, 202).recording_location;
    await page.getByRole('button', { name: 'Select Directory' }).click();
    await until('the chooser failed', () => /Failed to choose a folder/.test(program.logText()));
    expect(settingsOf(program, 202).recording_location).toBe(initial);

    await page.getByRole('heading', { name: 'Privacy' }).waitFor();
    await page.getByRole('switch', { name: 'Product Analytics' }).click();
    await until('the opt-in stored', () => settingsOf(program, 202).mixpanel_enabled === true);
    await shoot(page, 'settings-gdpr');
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page.getByRole('button', { name: 'Add' }).click();
    await shoot(page, 'add-menu');
  });

  it('"Add to Live Meeting" refuses a non-https address and sends the assistant to an https one', async () => {
    program = new Program();
    await program.start();
    const page = await signedIn(program, 203);
    await until("the home page's own requests at the service", () => pagesReachService(program));
    await page.getByRole('button', { name: 'Add' }).click();
    await page.getByRole('menuitem', { name: 'Add to Live Meeting' }).click();
    await page.getByLabel('Meeting URL').fill('http://meet.example/abc');
    await page.getByRole('button', { name: 'Add to Live Meeting' }).click();
    await page.getByText('Please input a valid https URL').waitFor();
    await page.getByLabel('Meeting URL').fill('https://meet.example/abc');
    await page.getByRole('button', { name: 'Add to Live Meeting' }).click();
    await page.getByText('Tolvex has been added to your meeting.').waitFor();
    const log = await program.service.control<{ requests: { method: string; target: string; body_base64: string }[] }>('GET', '/requests');
    const sent = log.requests.filter((r) => r.target === '/meetings/assistant');
    expect(sent.map((r) => [r.method, JSON.parse(Buffer.from(r.body_base64, 'base64').toString('utf8'))]))
      .toEqual([['POST', { meeting_url: 'https://meet.example/abc' }]]);
  });
});
