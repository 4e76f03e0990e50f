// Onboarding against the real program and the local service; the progress is the
// program's store. The arm, the stepper and the button word come from experiments the
// page reads from the gate service itself: those tests run only where the page's requests
// reach the service's port.
import { mkdirSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { apiGet, invokeAsMain, pagesReachGates, recordCalls, recordedCalls, SCREENSHOTS, signIn, storeFile } from './support/session';

async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: `${SCREENSHOTS}${name}.png` });
}

function progressOf(program: Program, id: number): Record<string, unknown> | undefined {
  const record = storeFile(program, 'user_metadata.json')?.[`userMetadata_${id}`] as { onboardingProgress?: Record<string, unknown> } | undefined;
  return record?.onboardingProgress;
}

const path = (page: Page) => new URL(page.url()).pathname;
const REORDER = 'desktop_onboarding_step_reorder_q2_2026';
const go = (page: Page, to: string) => page.evaluate((p) => { history.pushState({}, '', p); dispatchEvent(new PopStateEvent('popstate')); }, to);

describe.skipIf(!haveBinaries())('onboarding', () => {
  let program: Program;
  afterEach(() => program?.stop());

  it('control arm, no GDPR, no calendar: starts at the calendar step; a connection and a failed one; finishing', async () => {
    program = new Program();
    await program.start();
    const page = await signIn(program, { id: 101 });
    await until('the calendar step', () => path(page) === '/onboarding/calendar');
    await page.getByText('Which calendar do you want to connect?').waitFor();
    await recordCalls(page);
    await until('the synced steps', () => {
      const p = progressOf(program, 101);
      return JSON.stringify(p?.enabledSteps) === '["calendar","integrations"]';
    });
    await shoot(page, 'onboarding-control-calendar');

    // The stand-in's callback connects the calendar.
    const before = program.opened().length;
    await page.getByRole('button', { name: 'Google Calendar' }).click();
    const link = await until('the connect link', () => program.opened().slice(before).find((l) => l.includes('integration-connect')));
    const url = new URL(link);
    expect(url.searchParams.get('providerId')).toBe('google_calendar');
    expect(url.searchParams.get('redirectTo')).toBe('tolvex://integration/callback');
    const callback = await program.service.redirectOf(link);
    expect(callback).toBe('tolvex://integration/callback');
    expect(await program.handOver(callback)).toBe(0);
    const listed = await apiGet<{ integrations: { id: string; connected: boolean }[] }>(program, 101, '/integrations');
    expect(listed.integrations.find((i) => i.id === 'google_calendar')?.connected).toBe(true);

    // Scripted to fail: the error toast, and the step stays open.
    await program.service.control('POST', '/signin', { user_id: '101', integration_error: true });
    const again = program.opened().length;
    await page.getByRole('button', { name: 'Microsoft Calendar' }).click();
    const failing = await until('the second link', () => program.opened().slice(again).find((l) => l.includes('integration-connect')));
    expect(await program.handOver(await program.service.redirectOf(failing))).toBe(0);
    await page.getByText('Could not connect your calendar. Please try again.').waitFor();
    expect(path(page)).toBe('/onboarding/calendar');

    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Supercharge Your Workflow').waitFor();
    await shoot(page, 'onboarding-control-integrations');
    await page.getByRole('button', { name: 'Continue' }).click();
    await until('the home page', () => path(page) === '/home');
    const tracked = (await recordedCalls(page)).filter((c) => c.cmd === 'cmd_track_mixpanel_event').map((c) => c.args.eventName);
    expect(tracked).toEqual(expect.arrayContaining(['desktop_integration_callback_success', 'desktop_integration_callback_error',
                                                    'completed_onboarding', 'desktop_onboarding_complete']));
    expect((await recordedCalls(page)).filter((c) => c.cmd === 'complete_onboarding_step').map((c) => c.args.step))
      .toEqual(['calendar', 'integrations']);
    // The last step's command may still be writing the store when the home page shows.
    await until('the onboarding progress stored complete', () => progressOf(program, 101)?.isComplete === true);
  });

  it('a GDPR user whose first step is complete enters at the second, with the first shown skipped', async () => {
    program = new Program();
    await program.start();
    // The arm is already known, so the progress is kept.
    await invokeAsMain(program, 'cmd_reconcile_onboarding_arm', { userId: 103, currentArm: 'control' });
    await invokeAsMain(program, 'complete_onboarding_step', { userId: 103, step: 'analyticsOptIn' });
    const page = await signIn(program, { id: 103, gdpr: true });
    await until('the calendar step', () => path(page) === '/onboarding/calendar');
    await page.getByText('Which calendar do you want to connect?').waitFor();
    // The consent step before it shows as skipped: no way back to it.
    expect(await page.getByRole('button', { name: 'Back' }).count()).toBe(0);
    expect(await page.locator('progress.onboarding-progress').getAttribute('value')).toBe(String(2 / 3));
    // The page shows the step before the synced steps are written to the store.
    await until('the synced steps', () =>
      JSON.stringify(progressOf(program, 103)?.enabledSteps) === '["analyticsOptIn","calendar","integrations"]');

    // Its route still shows it; the opt-in is the settings' own key.
    await page.evaluate(() => { history.pushState({}, '', '/onboarding/analytics-opt-in'); dispatchEvent(new PopStateEvent('popstate')); });
    await page.getByRole('heading', { name: 'Help Improve Tolvex' }).waitFor();
    await shoot(page, 'onboarding-control-consent');
    await page.getByLabel('Yes, use my usage data to help improve Tolvex.').check();
    await until('the opt-in stored', () => {
      const s = storeFile(program, 'app_settings.json') ?? {};
      return Object.values(s).some((v) => (v as Record<string, unknown>)?.mixpanel_enabled === true);
    });
  });

  it('reorder arm, GDPR, no calendar: permissions with "Allow" and the stepper, a calendar required, then consent', async () => {
    program = new Program();
    await program.start();
    await program.service.control('POST', '/gates', {
      experiments: { [REORDER]: { in_experiment: true }, desktop_experiment_allow_vs_grant_access: { in_experiment: true },
                     desktop_onboarding_stepper_experiment: { in_experiment: true } } });
    const page = await signIn(program, { id: 104, gdpr: true });
    await until('an onboarding step', () => path(page).startsWith('/onboarding/'));
    await until('the page at the gate service', () => pagesReachGates(program));
    await until('the permissions step', () => path(page) === '/onboarding/audio-permissions');
    await page.getByLabel('Calendar: not started').waitFor();
    // The stepper shows at once; the step's own rows come once the permissions are read.
    await until('the two "Allow" buttons', async () => (await page.getByRole('button', { name: 'Allow' }).count()) === 2);
    await until('the synced steps', () =>
      JSON.stringify(progressOf(program, 104)?.enabledSteps) === '["audioPermissions","calendar","analyticsOptIn"]');
    await shoot(page, 'onboarding-reorder-permissions');
    await go(page, '/onboarding/calendar');
    await page.getByText('Connect a calendar to continue.').waitFor();
    expect(await page.getByRole('button', { name: 'Continue' }).isDisabled()).toBe(true);
    await shoot(page, 'onboarding-reorder-calendar');
    await go(page, '/onboarding/analytics-opt-in');
    await page.getByRole('heading', { name: 'Help Improve Tolvex' }).waitFor();
    await shoot(page, 'onboarding-reorder-consent');
  });

  it('reorder arm, a user who has a calendar: only permissions and, for GDPR, consent', async () => {
    program = new Program();
    await program.start();
    await program.service.control('POST', '/gates', { experiments: { [REORDER]: { in_experiment: true } } });
    await program.service.control('POST', '/integrations', { integrations: [{ id: 'google_calendar', kind: 'calendar', connected: true }] });
    const page = await signIn(program, { id: 105, gdpr: true });
    await until('an onboarding step', () => path(page).startsWith('/onboarding/'));
    await until('the page at the gate service', () => pagesReachGates(program));
    await until('the permissions step', () => path(page) === '/onboarding/audio-permissions');
    await until('the synced steps', () =>
      JSON.stringify(progressOf(program, 105)?.enabledSteps) === '["audioPermissions","analyticsOptIn"]');
  });
});
