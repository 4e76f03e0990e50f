// Logging out from the user menu while a legacy recording runs: the dialog first, then
// the recording aborted, its file and its session deleted, and the user signed out,
// with the stored analytics opt-in left as it was.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveBinaries, Program, until } from './support/harness';
import { grantPermissions, serviceRequests, signIn } from './support/recording';
import { completeOnboarding, storeFile } from './support/session';
import { calls, openSpied } from './support/spy';

// A GDPR user, whose opt-in the sign-in stores as off.
const USER = 301;

describe.skipIf(!haveBinaries())('log-out during a legacy recording', () => {
  const program = new Program();
  beforeAll(async () => {
    await program.start({ pulse: true });
    await program.service.control('POST', '/users', {
      id: USER, first_name: 'Ada', last_name: 'Lovelace', email: 'gdpr@example.com', gdpr: true, billing_account: { plan: 'free' } });
    await program.service.control('POST', '/signin', { user_id: String(USER) });
    await completeOnboarding(program, USER);
  });
  afterAll(() => program.stop());

  // The stored opt-in of every section of the settings file: the user's and the signed-out one.
  const optIns = () => Object.fromEntries(Object.entries(storeFile(program, 'app_settings.json') ?? {})
    .map(([section, values]) => [section, (values as Record<string, unknown>).mixpanel_enabled]));

  it('asks first, deletes the recording and its session, signs out and keeps the opt-in', async () => {
    const page = await openSpied(program, 'main');
    await signIn(program, page);
    await until('the opt-out stored at sign-in', () => optIns()[`user_settings:${USER}`] === false);
    const stored = optIns();

    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await grantPermissions(page);
    await page.getByRole('dialog').filter({ hasText: 'Recording Consent Reminder' })
      .getByRole('button', { name: 'Start Recording' }).click();
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    const sessionId = await until('the live dashboard', () => /^\/dashboard\/([^/]+)\/transcript$/.exec(new URL(page.url()).pathname)?.[1]);
    expect(sessionId).not.toBe('offline');

    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Log Out' }).click();
    const dialog = page.getByRole('dialog').filter({ hasText: 'Delete Recording to Log Out' });
    await dialog.waitFor();
    // Cancelling keeps recording and signed in.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await calls(page, 'cmd_abort_recording')).toEqual([]);
    await page.getByRole('button', { name: 'Stop' }).waitFor();

    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Log Out' }).click();
    await dialog.getByRole('button', { name: 'Delete Recording & Log Out' }).click();
    await until('the session deletion', async () =>
      (await serviceRequests(program)).some((r) => r.method === 'DELETE' && r.target === `/sessions/${sessionId}`));
    await page.getByText('Sign in', { exact: true }).waitFor({ timeout: 20_000 });

    expect((await calls(page, 'cmd_abort_recording')).map((c) => c.args)).toEqual([{ reason: 'UserLogOut' }]);
    // The page may try to save the recording it sees stopped on the way to the cancel: none may succeed.
    expect((await calls(page, 'cmd_save_recording')).filter((c) => !c.error)).toEqual([]);
    const deleted = /Deleted recording file: (.+)/.exec(program.logText())?.[1];
    expect(deleted).toBeDefined();
    expect(existsSync(deleted!)).toBe(false);
    // A live recording that runs past its first stored frame has sent it (its audio and
    // the frames' metadata) before the log-out; the deletion comes last and once.
    const writes = (await serviceRequests(program))
      .filter((r) => r.target.startsWith(`/sessions/${sessionId}`) && r.method !== 'GET');
    expect(writes.at(-1)).toMatchObject({ method: 'DELETE', target: `/sessions/${sessionId}` });
    expect(writes.slice(0, -1).filter((r) => !(
      (r.method === 'PUT' && r.target.startsWith(`/sessions/${sessionId}/audio/`))
      || (r.method === 'POST' && r.target === `/sessions/${sessionId}/batch_frames_metadata`)))).toEqual([]);
    await until('the page\'s calls answered', async () => (await calls(page)).every((c) => c.cmd === 'emit' || c.done));
    expect(optIns()).toEqual(stored);
  });
});
