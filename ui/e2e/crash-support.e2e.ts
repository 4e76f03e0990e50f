// The crash report offer after a killed instance, and the support form, against the
// program and the local service with their gates set through its control API.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';

const SHOTS = join(dirname(fileURLToPath(import.meta.url)), '../../build/screenshots/27u');

async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name) });
}

interface Logged { method: string; target: string; body_base64?: string }
async function requests(program: Program): Promise<Logged[]> {
  return (await program.service.control<{ requests: Logged[] }>('GET', '/requests')).requests;
}

// Whether the page's own requests reach the local service (the HTTP plugin's scope
// admits the configured origins on their ports): the gates depend on it.
// The call has a bound of its own, which names it (an evaluation never times out) and
// shows the end of the program's log.
function pageReaches(page: Page, url: string, program?: Program): Promise<boolean> {
  const bound = new Promise<never>((_, reject) =>
    setTimeout(() => reject(new Error(`the page's fetch of ${url} did not end within 30 s; the program's log ends:\n` +
                                      (program?.logText() ?? '').split('\n').slice(-40).join('\n'))), 30_000).unref());
  return Promise.race([bound, page.evaluate(async (u) => {
    try {
      await (window as any).__TOLVEX_BRIDGE__.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: u, headers: [] } });
      return true;
    } catch {
      return false;
    }
  }, url)]);
}

describe.skipIf(!haveBinaries())('the crash offer', () => {
  const program = new Program();
  beforeAll(async () => {
    await program.start();
    await program.service.control('POST', '/gates', { gates: { desktop_enable_crash_detection: true } });
    await program.openSignedIn();
  });
  afterAll(() => program.stop());

  // Each step has its own bound that names it; under load they add up to more than the default.
  it('follows a killed instance, fails on a refused presign and then sends the logs to storage', async () => {
    const before = await program.open('main');
    expect(await pageReaches(before, program.service.base() + '/telemetry/gates/initialize', program)).toBe(true);
    await program.kill();
    await program.relaunch();
    // Without the keyring the tokens live only as long as the process: sign in again.
    const page = await program.openSignedIn();
    await page.getByText('App Crash Detected').waitFor({ timeout: 20_000 });
    await page.getByText('No personal information will be included in the report.').waitFor();
    await shot(page, 'crash-dialog.png');

    await program.service.control('POST', '/scripts', {
      method: 'POST', path: '/crash-reports/generate-presigned-post', replies: [{ status: 500 }] });
    await page.getByRole('button', { name: 'Send Report' }).click();
    await page.getByText('Failed to send crash report. Please contact support for more assistance.').waitFor({ timeout: 20_000 });
    expect(await page.getByText('App Crash Detected').count()).toBe(1);

    await program.service.control('DELETE', '/requests');
    await page.getByRole('button', { name: 'Send Report' }).click();
    await page.getByText('Crash Report Sent').waitFor({ timeout: 20_000 });
    const upload = (await requests(program)).find((r) => r.method === 'POST' && r.target.startsWith('/storage/upload'));
    expect(upload).toBeDefined();
    const key = /crash-reports\/[A-Za-z0-9_-]+/.exec(Buffer.from(upload!.body_base64 ?? '', 'base64').toString('latin1'))?.[0];
    expect(key).toBeDefined();
    const stored = await program.service.control<{ size: number; file_name: string }>(
      'GET', `/objects?key=${encodeURIComponent(key!)}&digest=1`);
    expect(stored.size).toBeGreaterThan(0);
    expect(stored.file_name).toMatch(/crash_logs\.zip$/);
  }, 180_000);
});

// The form opens from the user menu's "Report an Issue".
async function openSupportForm(page: Page): Promise<boolean> {
  const menu = page.getByRole('button', { name: 'User menu' });
  if ((await menu.textContent())?.trim() === 'Log out') return false;  // the menu is not in this build
  await menu.click();
  await page.getByText('Report an Issue', { exact: true }).click();
  await page.getByPlaceholder("Describe the issue you're experiencing...").waitFor();
  return true;
}

describe.skipIf(!haveBinaries())('the support form', () => {
  const program = new Program();
  let page: Page;
  beforeAll(async () => {
    await program.start();
    await program.service.control('POST', '/gates', { gates: { desktop_report_an_issue: true } });
    await program.service.control('POST', '/ticket-fields', { fields: [
      { id: 360001, title: 'Issue type', options: [{ name: 'Recording problem', value: 'recording_problem' },
                                                   { name: 'Something else', value: 'other' }] }] });
    page = await program.openSignedIn();
  });
  afterAll(() => program.stop());

  it('refuses four letters and a blank, and sends the ticket with its subject and tags', async () => {
    expect(await pageReaches(page, program.service.base() + '/telemetry/gates/initialize')).toBe(true);
    expect(await openSupportForm(page)).toBe(true);
    const text = page.getByPlaceholder("Describe the issue you're experiencing...");
    const submit = page.getByRole('button', { name: 'Submit Report' });
    await text.fill('abcd ');
    expect(await submit.isDisabled()).toBe(true);
    await text.fill('abcde');
    await text.fill('abc');
    expect(await text.getAttribute('aria-invalid')).toBe('true');
    await shot(page, 'support-form-error.png');
    await page.getByRole('combobox').selectOption('recording_problem');
    await text.fill('  The recording stopped after ten minutes.  ');
    await submit.click();
    await page.getByText('Issue Reported').waitFor({ timeout: 20_000 });
    const sent = await program.service.control<{ tags?: unknown }[]>('GET', '/support-requests');
    const ticket = sent.at(-1)!;
    expect(JSON.stringify(ticket)).toContain('Desktop Report | Recording problem');
    // The tags travel as one JSON text part.
    expect((ticket.tags as string[]).flatMap((t) => JSON.parse(t))).toEqual(['desktop_app', 'no_follow']);
  });

  it('offers no issue types when the ticket fields cannot be fetched', async () => {
    const fresh = await program.open('main');
    await until('the home page', () => new URL(fresh.url()).pathname === '/home');
    await program.service.control('POST', '/scripts', {
      method: 'GET', path: '/integrations/zendesk/ticket-fields', replies: [{ status: 500 }] });
    expect(await pageReaches(fresh, program.service.base() + '/telemetry/gates/initialize')).toBe(true);
    expect(await openSupportForm(fresh)).toBe(true);
    expect(await fresh.locator('select option').count()).toBe(1);  // the placeholder only
    await program.service.control('DELETE', '/scripts');
  });
});
