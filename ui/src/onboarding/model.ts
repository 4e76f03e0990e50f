// The onboarding's steps, arms and the pure rules of the flow: which steps are enabled,
// where the user enters and how the flow moves.

export type StepId = 'audioPermissions' | 'analyticsOptIn' | 'calendar' | 'integrations';
export type StepStatus = 'pending' | 'complete' | 'skipped';

export const STEP_ROUTES: Record<StepId, string> = {
  audioPermissions: '/onboarding/audio-permissions',
  analyticsOptIn: '/onboarding/analytics-opt-in',
  calendar: '/onboarding/calendar',
  integrations: '/onboarding/integrations',
};

export const STEP_TITLES: Record<StepId, string> = {
  audioPermissions: 'Permissions',
  analyticsOptIn: 'Wrap up',
  calendar: 'Calendar',
  integrations: 'Integrations',
};

export const REORDER_ARM = 'desktop_onboarding_step_reorder_q2_2026';
export const CONTROL_ARM = 'control';
export type Arm = typeof REORDER_ARM | typeof CONTROL_ARM;

export const ARM_ORDER: Record<Arm, StepId[]> = {
  [REORDER_ARM]: ['audioPermissions', 'calendar', 'analyticsOptIn'],
  [CONTROL_ARM]: ['analyticsOptIn', 'calendar', 'integrations'],
};

// Query keys that belong to one visit of a step and are dropped when the flow moves.
const TRANSIENT_KEYS = ['action', 'errorAction', 'errorReturnTo', 'success', 'error'];
export function keptQuery(search: string): string {
  const q = new URLSearchParams(search);
  for (const key of TRANSIENT_KEYS) q.delete(key);
  const text = q.toString();
  return text ? '?' + text : '';
}

export function stepOfRoute(pathname: string): StepId | null {
  const path = pathname.replace(/\/+$/, '');
  for (const [id, route] of Object.entries(STEP_ROUTES)) if (route === path) return id as StepId;
  return null;
}

export interface Integration {
  id: string;
  kind: 'calendar' | 'other';
  connected: boolean;
  admin_block_reason?: string | null;
}

export interface OnboardingProgress {
  isComplete?: boolean;
  completedSteps?: StepId[];
  currentStep?: StepId | null;
}

export const BLOCK_REASONS = ['admin_consent', 'unknown_tenant'];
export function calendarBlocked(integrations: Integration[]): boolean {
  return integrations.some((i) => i.kind === 'calendar' && BLOCK_REASONS.includes(i.admin_block_reason ?? ''));
}
export function hasCalendar(integrations: Integration[]): boolean {
  return integrations.some((i) => i.kind === 'calendar' && i.connected);
}
export function hasOtherIntegration(integrations: Integration[]): boolean {
  return integrations.some((i) => i.kind === 'other' && i.connected);
}

export interface StepsInput {
  arm: Arm;
  gdpr: boolean;
  progress: OnboardingProgress;
  // What the integrations were at the first look, and what they are now.
  firstLook: Integration[];
  integrations: Integration[];
  // The step the current route names, if any.
  routeStep: StepId | null;
  // Statuses already set, kept when the computation runs again.
  previous?: Partial<Record<StepId, StepStatus>>;
}

export interface EnabledStep { id: StepId; status: StepStatus }
export interface StepsPlan { disabled: StepId[]; steps: EnabledStep[]; entry: StepId | null }

export function disabledSteps(input: Pick<StepsInput, 'gdpr' | 'progress' | 'firstLook'>): StepId[] {
  const disabled: StepId[] = [];
  const complete = input.progress.isComplete === true;
  if (!input.gdpr) disabled.push('analyticsOptIn');
  if (!complete && (hasCalendar(input.firstLook) || calendarBlocked(input.firstLook))) disabled.push('calendar');
  if (!complete && hasOtherIntegration(input.firstLook)) disabled.push('integrations');
  return disabled;
}

export function planSteps(input: StepsInput): StepsPlan {
  const disabled = disabledSteps(input);
  const enabled = ARM_ORDER[input.arm].filter((id) => !disabled.includes(id));
  const done = input.progress.completedSteps ?? [];
  const entry = enabled.find((id) => !done.includes(id)) ?? input.routeStep;
  const entryIndex = entry ? enabled.indexOf(entry) : -1;
  const steps = enabled.map((id, index): EnabledStep => {
    const kept = input.previous?.[id];
    if (kept) return { id, status: kept };
    if ((id === 'calendar' && hasCalendar(input.integrations)) ||
        (id === 'integrations' && hasOtherIntegration(input.integrations))) return { id, status: 'complete' };
    return { id, status: index < entryIndex ? 'skipped' : 'pending' };
  });
  return { disabled, steps, entry };
}

export interface FlowState { steps: EnabledStep[]; active: number; previous: number }

export type Move = { kind: 'moved'; state: FlowState; left: { id: StepId; status: StepStatus }[] }
  | { kind: 'finished'; left: { id: StepId; status: StepStatus }[] };

function withStatus(steps: EnabledStep[], index: number, status: StepStatus): EnabledStep[] {
  return steps.map((s, i) => (i === index ? { ...s, status } : s));
}

// Leaves the active step with `status`; leaving the last step finishes.
export function next(state: FlowState, status: 'complete' | 'skipped'): Move {
  const active = state.steps[state.active];
  const left = active ? [{ id: active.id, status }] : [];
  if (state.active >= state.steps.length - 1) return { kind: 'finished', left };
  return { kind: 'moved', left,
           state: { steps: withStatus(state.steps, state.active, status), active: state.active + 1, previous: state.active } };
}

// Completes the active step and skips the one after it.
export function skipNext(state: FlowState): Move {
  const first = next(state, 'complete');
  if (first.kind === 'finished') return first;
  const second = next(first.state, 'skipped');
  return second.kind === 'finished'
    ? { kind: 'finished', left: [...first.left, ...second.left] }
    : { kind: 'moved', left: [...first.left, ...second.left], state: { ...second.state, previous: state.active } };
}

export function back(state: FlowState): FlowState {
  const target = state.previous >= 0 && state.previous < state.active ? state.previous : Math.max(0, state.active - 1);
  return { ...state, active: target, previous: state.active };
}

// The back button shows only when an earlier step was not skipped.
export function canGoBack(state: FlowState): boolean {
  return state.steps.slice(0, Math.max(0, state.active)).some((s) => s.status !== 'skipped');
}
