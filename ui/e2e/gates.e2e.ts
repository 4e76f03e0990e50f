// The page's feature gates follow the signed-in user: a gate the local service gives
// to one user only reaches a page that started signed out once that user signs in.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_USER_ID, haveBinaries, Program, until } from './support/harness';
import { calls, openSpied } from './support/spy';

// The users the page's gate client initialised for, in order (its request path calls).
async function gateUsers(page: Page): Promise<{ user_id: string; app_version?: string; email?: string }[]> {
  return (await calls(page, 'plugin:http|fetch'))
    .filter((c) => String(c.args.clientConfig.url).endsWith('/telemetry/gates/initialize'))
    .map((c) => JSON.parse(Buffer.from(c.args.clientConfig.data as number[]).toString('utf8')).user);
}

describe.skipIf(!haveBinaries())('the page\'s gates for the signed-in user', () => {
  const program = new Program();
  beforeAll(() => program.start());
  afterAll(() => program.stop());

  it('a gate given only to the signed-in user reaches the page after sign-in, and goes with the sign-out', async () => {
    await program.service.control('POST', '/gates', { user_id: String(DEFAULT_USER_ID), gates: { desktop_recording_flow_orchestrator: true } });
    const page = await openSpied(program, 'main');
    await page.getByText('Sign in', { exact: true }).waitFor();
    await until('the signed-out gates', async () => (await gateUsers(page)).length > 0 || null);
    expect((await gateUsers(page)).map((u) => u.user_id)).toEqual(['']);

    await program.signIn();
    await until('the home page', () => new URL(page.url()).pathname === '/home');
    // Only the orchestrated recording flow reads the orchestrator's state, as it starts.
    await until('the orchestrated flow', async () =>
      (await calls(page, 'cmd_get_orchestrator_recording_state')).length > 0 || null);
    const signedIn = (await gateUsers(page)).at(-1)!;
    expect(signedIn.user_id).toBe(String(DEFAULT_USER_ID));
    expect(signedIn.app_version).toBe('1.30.2');

    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Log Out' }).click();
    await page.getByText('Sign in', { exact: true }).waitFor();
    await until('the signed-out gates', async () => (await gateUsers(page)).at(-1)?.user_id === '' || null);
  });
});
