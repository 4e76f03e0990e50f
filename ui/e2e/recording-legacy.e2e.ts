// The legacy recording flow (the orchestrator gate off), started from the header and
// recorded for real from the private sound server's sine microphone.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { answer, calls, grantPermissions, hold, navigatedTo, openMain, routes, serviceRequests, signIn, unhold } from './support/recording';

const FLOW = ['cmd_create_desktop_session', 'cmd_start_recording', 'cmd_stop_recording', 'cmd_save_recording'];
const FILE = /^recording_[A-Z][a-z]{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2}$/;

describe.skipIf(!haveBinaries())('the legacy recording flow', () => {
  const program = new Program();
  let page: Page;
  beforeAll(async () => {
    await program.start({ pulse: true });
    await program.service.control('POST', '/login-sessions', { sessions: [{ ip_country: 'US', ip_region: 'TX' },
                                                                          { ip_country: 'Australia', ip_region: 'NSW' }] });
    page = await openMain(program);
    await signIn(program, page);
  });
  afterAll(() => program.stop());

  const record = () => page.getByRole('button', { name: 'Record', exact: true });
  const consent = () => page.getByRole('dialog').filter({ hasText: 'Recording Consent Reminder' });

  it('runs permissions, session, consent reminder, start, stop and save in order', async () => {
    await record().click();
    await grantPermissions(page);
    await consent().waitFor();
    await consent().getByText(/It looks like you’re in an all-party consent country which means this is required by law\./).waitFor();
    await consent().getByRole('button', { name: 'Start Recording' }).click();
    const dashboard = await navigatedTo(page, /^\/dashboard\/[^/]+\/transcript$/);
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    await page.getByText('Recording', { exact: true }).waitFor();
    const sessionId = dashboard.split('/')[2];
    expect(sessionId).not.toBe('offline');
    // The stop hint shows on hover without renaming the button, and goes with it at the stop.
    const stop = page.getByRole('button', { name: 'Stop', exact: true });
    await stop.hover();
    await page.getByText('Stop Recording', { exact: true }).waitFor();
    expect(await stop.getAttribute('aria-describedby')).toBeTruthy();
    await stop.click();
    await record().waitFor({ timeout: 30_000 });
    expect(await page.getByText('Stop Recording', { exact: true }).count()).toBe(0);
    const flow = (await calls(page)).filter((c) => FLOW.includes(c.cmd));
    expect(flow.map((c) => c.cmd)).toEqual(FLOW);
    expect(flow[1].args.recordingFilename).toMatch(FILE);
    expect(flow[1].args.sessionId).toBe(sessionId);
    expect(flow[3].args).toEqual({ recordingName: flow[1].args.recordingFilename });
    const created = (await serviceRequests(program)).filter((r) => r.method === 'POST' && r.target === '/sessions');
    expect(created).toHaveLength(1);
  });

  it('resets on a cancelled capture while starting, and the service sees the session deleted', async () => {
    await hold(page, 'cmd_start_recording');
    const earlier = (await calls(page, 'cmd_start_recording')).length;
    await record().click();
    await consent().getByRole('button', { name: 'Start Recording' }).click();
    await page.getByText('Starting Recording...').waitFor();
    // The step shows before the page calls the command: the call of this run is waited for.
    const started = await until('the held start', async () =>
      (await calls(page, 'cmd_start_recording')).slice(earlier).at(0));
    await answer(page, 'cmd_get_recording_state', { Cancelled: { reason: 'UserLogOut' } });
    await program.control.request({ op: 'emit', event: 'recording-state-changed', payload: { Cancelled: { reason: 'UserLogOut' } } });
    await record().waitFor();
    await until('the session deletion', async () =>
      (await serviceRequests(program)).some((r) => r.method === 'DELETE' && r.target === `/sessions/${started.args.sessionId}`));
    await answer(page, 'cmd_get_recording_state', undefined);
    await unhold(page, 'cmd_start_recording');
  });

  it('records with the service down: an offline session, then the "saved locally" toast', async () => {
    await record().waitFor();
    await program.service.stop();
    await record().click();
    await consent().getByRole('button', { name: 'Start Recording' }).click();
    await navigatedTo(page, /^\/dashboard\/offline\/transcript$/);
    const start = (await calls(page, 'cmd_start_recording')).at(-1)!;
    expect(start.args.sessionId).toBeUndefined();
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByText("Your recording has been saved locally and will be uploaded when you're back online.").waitFor({ timeout: 30_000 });
    expect((await routes(page)).at(-1)).toBe('/home');
  });

  it('lists the offline recording as a pending report, renames it and deletes it', async () => {
    const widget = page.getByRole('region', { name: 'Pending reports' });
    const row = widget.getByRole('listitem').last();
    await row.waitFor();
    const before = await widget.getByRole('listitem').count();
    await row.getByRole('button', { name: 'Edit pending report title' }).click();
    await row.getByLabel('Pending report title', { exact: true }).fill('  Offline <sync>  ');
    await row.getByLabel('Pending report title', { exact: true }).press('Enter');
    await row.getByText('Offline <sync>', { exact: true }).waitFor();
    const renamed = (await calls(page, 'cmd_rename_pending_upload')).at(-1)!;
    expect(renamed.args.title).toBe('Offline <sync>');
    await row.getByRole('button', { name: 'Delete pending report' }).click();
    await until('the deletion', async () => (await widget.getByRole('listitem').count().catch(() => 0)) === before - 1);
    expect((await calls(page, 'cmd_delete_pending_upload')).at(-1)!.args).toEqual({ itemId: renamed.args.itemId });
  });
});
