import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { bridge, serveHttp, type ServedRequest } from '../test/fakeBridge';
import { auth } from '../lib/auth';
import { gates } from '../lib/gates';
import { clearRequestCache } from '../lib/http';
import { Toasts, toast } from '../components/Toasts';
import OnboardingPage from './OnboardingPage';
import { onboardingRun } from './progress';
import type { Integration } from './model';

function Where() { return <output data-testid="path">{useLocation().pathname}</output>; }

let served: ServedRequest[] = [];
let integrations: Integration[] = [];

async function setUp({ gdpr = false, experiments = {}, list = [] as Integration[], completed = [] as string[] } = {}) {
  integrations = list;
  served = serveHttp({
    '/telemetry/gates/initialize': { gates: {}, experiments },
    '/telemetry/gates/events': { accepted: 1 },
    '/integrations': () => ({ body: { integrations } }),
  });
  await gates.initialize('1.0.0');
  auth.state = { is_authenticated: true, current_user: { id: 42, gdpr } as never };
  const progress = { isComplete: false, completedSteps: completed, currentStep: null };
  bridge().handle('get_user_metadata', () => ({ userId: 42, onboardingProgress: progress }));
  bridge().handle('sync_enabled_steps', () => ({ userId: 42, onboardingProgress: progress }));
  bridge().handle('complete_onboarding_step', () => ({ userId: 42, onboardingProgress: progress }));
  bridge().handle('cmd_reconcile_onboarding_arm', () => ({ userId: 42, onboardingProgress: progress }));
}

function open(path = '/onboarding') {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/onboarding/*" element={<OnboardingPage />} />
        <Route path="/home" element={<p>home page</p>} />
      </Routes>
      <Where />
      <Toasts />
    </MemoryRouter>);
}

const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const gateEvents = () => served.filter((r) => r.path === '/telemetry/gates/events')
  .map((r) => JSON.parse(r.body).events[0].event as string);
const logged = () => calls('plugin:log|log').map((a) => String(a.message));

beforeEach(() => { onboardingRun.completed = false; onboardingRun.progress = null; });
afterEach(() => { bridge().reset(); clearRequestCache(); for (const t of toast.all()) toast.close(t.id); });

describe('the onboarding flow', () => {
  it('waits for the arm to be reconciled, then enters the control arm at the calendar step', async () => {
    await setUp();
    let answer: (v: unknown) => void = () => {};
    bridge().handle('cmd_reconcile_onboarding_arm', () => new Promise((r) => { answer = r; }));
    open();
    await waitFor(() => expect(calls('cmd_reconcile_onboarding_arm')).toEqual([{ userId: 42, currentArm: 'control' }]));
    expect(screen.queryByRole('heading')).toBeNull();
    await act(async () => answer({ onboardingProgress: { isComplete: false, completedSteps: [] } }));
    await screen.findByText('Which calendar do you want to connect?');
    await waitFor(() => expect(screen.getByTestId('path').textContent).toBe('/onboarding/calendar'));
    await waitFor(() => expect(calls('sync_enabled_steps')).toEqual([{ userId: 42, enabledSteps: ['calendar', 'integrations'] }]));
    expect(gateEvents()).toContain('desktop_onboarding_first_step');
  });

  it('in the reorder arm with a calendar, shows permissions and consent only, and the "Allow" variant', async () => {
    await setUp({ gdpr: true, list: [{ id: 'google_calendar', kind: 'calendar', connected: true }],
                  experiments: { desktop_onboarding_step_reorder_q2_2026: { in_experiment: true },
                                 desktop_experiment_allow_vs_grant_access: { in_experiment: true },
                                 desktop_onboarding_stepper_experiment: { in_experiment: true } } });
    bridge().handle('cmd_get_permissions_gathered_state', () => ({ microphone: false, system: false }));
    bridge().handle('cmd_check_permissions', () => ({ microphone_granted: false, system_audio_granted: false }));
    open();
    await screen.findByText('Set up recording permissions');
    expect(calls('cmd_reconcile_onboarding_arm')[0].currentArm).toBe('desktop_onboarding_step_reorder_q2_2026');
    await waitFor(() => expect(calls('sync_enabled_steps')).toEqual([{ userId: 42, enabledSteps: ['audioPermissions', 'analyticsOptIn'] }]));
    expect(screen.getAllByText('Allow')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveProperty('disabled', true);
    expect(screen.getByLabelText('Wrap up: not started')).toBeTruthy();
  });

  it('enters at the second step when the first is complete, and leaving the last one finishes', async () => {
    await setUp({ gdpr: true, completed: ['analyticsOptIn', 'calendar'] });
    bridge().handle('complete_onboarding_step', () => { throw 'store is read-only'; });
    open('/onboarding?source=rss&error=1');
    await screen.findByText('Supercharge Your Workflow');
    await waitFor(() => expect(screen.getByTestId('path').textContent).toBe('/onboarding/integrations'));
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();  // the earlier steps show as skipped
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText('home page');
    expect(calls('complete_onboarding_step')).toEqual([{ userId: 42, step: 'integrations' }]);
    await waitFor(() => expect(logged().some((m) => m.includes('Failed to complete onboarding step:'))).toBe(true));
    expect(gateEvents()).toEqual(expect.arrayContaining(['desktop_onboarding_step_progress', 'completed_onboarding',
                                                          'desktop_onboarding_complete']));
    expect(onboardingRun.completed).toBe(true);
  });

  it('a non-GDPR user reaching the consent step with nothing enabled finishes at once', async () => {
    await setUp({ list: [{ id: 'google_calendar', kind: 'calendar', connected: true }, { id: 'slack', kind: 'other', connected: true }] });
    open();
    await screen.findByText('home page');
    expect(calls('sync_enabled_steps')).toEqual([]);
  });

  it('connects a calendar through the callback, shows the toast on a failed one, and syncs again when an integration is lost', async () => {
    await setUp({ list: [{ id: 'slack', kind: 'other', connected: true }] });
    open();
    await screen.findByText('Which calendar do you want to connect?');
    // The step shows before its enabled steps reach the bridge.
    await waitFor(() => expect(calls('sync_enabled_steps').map((a) => a.enabledSteps)).toEqual([['calendar']]));
    fireEvent.click(screen.getByRole('button', { name: 'Google Calendar' }));
    const url = new URL(calls('plugin:opener|open_url')[0].url);
    expect(url.pathname).toBe('/analytics/desktop/integration-connect');
    expect(url.searchParams.get('providerId')).toBe('google_calendar');
    expect(url.searchParams.get('redirectTo')).toBe('tolvex://integration/callback');
    act(() => bridge().fire('integration-callback-error', null));
    await screen.findByText('Could not connect your calendar. Please try again.');

    integrations = [{ id: 'google_calendar', kind: 'calendar', connected: true }, { id: 'slack', kind: 'other', connected: false }];
    fireEvent.click(screen.getByRole('button', { name: 'Google Calendar' }));
    act(() => bridge().fire('integration-callback-handled', null));
    await waitFor(() => expect(calls('sync_enabled_steps').map((a) => a.enabledSteps)).toEqual([['calendar'], ['calendar', 'integrations']]));
    expect(screen.getByRole('button', { name: 'Google Calendar (Connected)' })).toBeTruthy();
  });

  it('in the reorder arm, Continue waits for a calendar unless the override gate is on', async () => {
    await setUp({ experiments: { desktop_onboarding_step_reorder_q2_2026: { in_experiment: true } } });
    bridge().handle('cmd_get_permissions_gathered_state', () => ({ microphone: true, system: true }));
    bridge().handle('cmd_check_permissions', () => ({ microphone_granted: true, system_audio_granted: true }));
    open();
    await screen.findByText('Set up recording permissions');
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText('Which calendar do you want to connect?');
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveProperty('disabled', true);
    expect(screen.getByText('Connect a calendar to continue.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: "I'll do this later" })).toBeNull();
  });
});
