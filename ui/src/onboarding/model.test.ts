import { describe, expect, it } from 'vitest';
import { back, canGoBack, CONTROL_ARM, keptQuery, next, planSteps, REORDER_ARM, skipNext,
         type FlowState, type Integration, type StepsInput } from './model';

const calendar: Integration = { id: 'google_calendar', kind: 'calendar', connected: true };
const blocked: Integration = { id: 'microsoft_calendar', kind: 'calendar', connected: false, admin_block_reason: 'unknown_tenant' };
const crm: Integration = { id: 'hubspot', kind: 'other', connected: true };

function plan(over: Partial<StepsInput>) {
  const input: StepsInput = { arm: CONTROL_ARM, gdpr: false, progress: {}, firstLook: [], integrations: [], routeStep: null, ...over };
  input.integrations = over.integrations ?? input.firstLook;
  const p = planSteps(input);
  return { ids: p.steps.map((s) => s.id), statuses: p.steps.map((s) => s.status), entry: p.entry };
}

describe('the enabled steps', () => {
  it.each([
    ['control, no GDPR, no calendar', {}, ['calendar', 'integrations'], 'calendar'],
    ['control, GDPR', { gdpr: true }, ['analyticsOptIn', 'calendar', 'integrations'], 'analyticsOptIn'],
    ['reorder, calendar, GDPR', { arm: REORDER_ARM, gdpr: true, firstLook: [calendar] }, ['audioPermissions', 'analyticsOptIn'], 'audioPermissions'],
    ['reorder, calendar, no GDPR', { arm: REORDER_ARM, firstLook: [calendar] }, ['audioPermissions'], 'audioPermissions'],
    ['a blocked calendar counts as had', { firstLook: [blocked] }, ['integrations'], 'integrations'],
    ['an other integration disables its step', { firstLook: [crm] }, ['calendar'], 'calendar'],
    ['a complete onboarding keeps both steps', { firstLook: [calendar, crm], progress: { isComplete: true, completedSteps: [] } },
     ['calendar', 'integrations'], 'calendar'],
  ] as const)('%s', (_, over, ids, entry) => {
    const p = plan(over as Partial<StepsInput>);
    expect(p.ids).toEqual(ids);
    expect(p.entry).toBe(entry);
  });

  it('enters at the first step not completed, earlier ones shown skipped', () => {
    const p = plan({ gdpr: true, progress: { completedSteps: ['analyticsOptIn'] } });
    expect(p.entry).toBe('calendar');
    expect(p.statuses).toEqual(['skipped', 'pending', 'pending']);
  });

  it('falls back to the route\'s step when every step is complete, and marks connected steps complete', () => {
    const p = plan({ progress: { isComplete: true, completedSteps: ['calendar', 'integrations'] }, firstLook: [calendar],
                     routeStep: 'integrations' });
    expect(p.entry).toBe('integrations');
    expect(p.statuses).toEqual(['complete', 'pending']);
  });

  it('keeps the statuses already set when computed again', () => {
    const p = planSteps({ arm: CONTROL_ARM, gdpr: true, progress: {}, firstLook: [], integrations: [], routeStep: null,
                          previous: { analyticsOptIn: 'skipped', calendar: 'complete' } });
    expect(p.steps.map((s) => s.status)).toEqual(['skipped', 'complete', 'pending']);
  });
});

describe('moving', () => {
  const three: FlowState = { steps: [{ id: 'analyticsOptIn', status: 'pending' }, { id: 'calendar', status: 'pending' },
                                     { id: 'integrations', status: 'pending' }], active: 0, previous: -1 };

  it('next sets the status and moves on; leaving the last step finishes', () => {
    const m = next(three, 'skipped');
    expect(m.kind).toBe('moved');
    if (m.kind !== 'moved') return;
    expect(m.state.active).toBe(1);
    expect(m.state.steps[0].status).toBe('skipped');
    expect(m.left).toEqual([{ id: 'analyticsOptIn', status: 'skipped' }]);
    expect(next({ ...three, active: 2 }, 'complete')).toEqual({ kind: 'finished', left: [{ id: 'integrations', status: 'complete' }] });
  });

  it('skip-next completes the active step and skips the following one', () => {
    const m = skipNext(three);
    expect(m.kind).toBe('moved');
    if (m.kind !== 'moved') return;
    expect(m.state.active).toBe(2);
    expect(m.left).toEqual([{ id: 'analyticsOptIn', status: 'complete' }, { id: 'calendar', status: 'skipped' }]);
    expect(skipNext({ ...three, active: 1 }).kind).toBe('finished');
  });

  it('back returns to the previous index; the button shows only after a step that was not skipped', () => {
    expect(back({ ...three, active: 2, previous: 0 }).active).toBe(0);
    expect(back({ ...three, active: 2, previous: -1 }).active).toBe(1);
    const skipped = { ...three, steps: three.steps.map((s, i) => (i === 0 ? { ...s, status: 'skipped' as const } : s)), active: 1 };
    expect(canGoBack(skipped)).toBe(false);
    expect(canGoBack({ ...three, active: 1 })).toBe(true);
    expect(canGoBack(three)).toBe(false);
  });
});

describe('the query', () => {
  it('drops the keys of one visit and keeps the rest', () => {
    expect(keptQuery('?source=meet&action=x&errorAction=y&errorReturnTo=z&success=1&error=2&k=v')).toBe('?source=meet&k=v');
    expect(keptQuery('?error=1')).toBe('');
  });
});
