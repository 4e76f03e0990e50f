// The onboarding page: loads the arm, the progress and the integrations, reconciles the
// arm with the native side, then walks the enabled steps and finishes at "/home".
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Navigate, useLocation, useNavigate } from 'react-router-dom';
import { auth } from '../lib/auth';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { analytics } from '../lib/telemetry';
import { ARM_ORDER, back, canGoBack, CONTROL_ARM, keptQuery, next, planSteps, REORDER_ARM, STEP_ROUTES, STEP_TITLES,
         stepOfRoute, type Arm, type FlowState, type Integration, type Move, type OnboardingProgress, type StepId,
         type StepStatus } from './model';
import { completeStep, getUserMetadata, onboardingRun, reconcileArm, syncEnabledSteps } from './progress';
import { fetchIntegrations } from './connect';
import { AnalyticsStep, CalendarStep, IntegrationsStep, PermissionsStep } from './steps';

interface Loaded { arm: Arm; progress: OnboardingProgress; firstLook: Integration[] }

function track(event: string, properties: Record<string, unknown> = {}) {
  void analytics.track(event, properties);
  void gates.logEvent(event, properties);
}

function notConnected(list: Integration[]): number { return list.filter((i) => !i.connected).length; }

export default function OnboardingPage() {
  const state = useSyncExternalStore((fn) => auth.subscribe(fn), () => auth.state);
  const user = state.current_user as ({ id: string | number; gdpr?: boolean } | null | undefined);
  const userId = user?.id;
  const gdpr = user?.gdpr === true;
  const navigate = useNavigate();
  const location = useLocation();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [integrations, setIntegrations] = useState<Integration[]>([]);
  const [flow, setFlow] = useState<FlowState | null>(null);
  const [entry, setEntry] = useState<StepId | null>(null);
  const synced = useRef('');
  const firstStepSent = useRef(false);
  const finished = useRef(false);

  useEffect(() => {
    if (userId === undefined) return;
    let alive = true;
    void (async () => {
      await gates.ready();
      const arm: Arm = gates.inExperiment(REORDER_ARM) ? REORDER_ARM : CONTROL_ARM;
      const [metadata, list] = await Promise.all([
        getUserMetadata(userId).catch((e) => { log.error('Failed to get user metadata:', e); return null; }),
        fetchIntegrations().catch((e) => { log.warn('Failed to load integrations', e); return [] as Integration[]; }),
      ]);
      const reconciled = await reconcileArm(userId, arm);
      if (!alive) return;
      setIntegrations(list);
      setLoaded({ arm, progress: reconciled?.onboardingProgress ?? metadata?.onboardingProgress ?? {}, firstLook: list });
    })();
    return () => { alive = false; };
  }, [userId]);

  // The enabled steps: computed once loaded, and again (statuses kept) when more
  // integrations read as not connected than before (one got disconnected).
  const lastNotConnected = useRef<number | null>(null);
  useEffect(() => {
    if (!loaded) return;
    const count = notConnected(integrations);
    const again = lastNotConnected.current !== null && count > lastNotConnected.current;
    if (lastNotConnected.current === null || count > lastNotConnected.current) lastNotConnected.current = count;
    if (flow && !again) return;
    // A lost connection counts from now on; a new one never disables a step mid-flow.
    const firstLook = again ? loaded.firstLook.map((i) => {
      const now = integrations.find((j) => j.id === i.id);
      return now && !now.connected ? now : i;
    }) : loaded.firstLook;
    if (again) setLoaded({ ...loaded, firstLook });
    const previous: Partial<Record<StepId, StepStatus>> = {};
    for (const s of flow?.steps ?? []) previous[s.id] = s.status;
    const routeStep = stepOfRoute(location.pathname) ?? ARM_ORDER[loaded.arm][0];
    const plan = planSteps({ arm: loaded.arm, gdpr, progress: loaded.progress, firstLook, integrations, routeStep, previous });
    const activeId = flow ? flow.steps[flow.active]?.id : plan.entry;
    const active = plan.steps.findIndex((s) => s.id === activeId);
    setEntry((e) => e ?? plan.entry);
    setFlow({ steps: plan.steps, active: active >= 0 ? active : Math.min(flow?.active ?? 0, plan.steps.length - 1),
              previous: flow?.previous ?? -1 });
  }, [loaded, integrations]);

  // The non-empty list of enabled steps, whenever it changes.
  const enabledIds = flow ? flow.steps.map((s) => s.id) : [];
  const enabledKey = enabledIds.join(',');
  useEffect(() => {
    if (userId === undefined || enabledIds.length === 0 || synced.current === enabledKey) return;
    synced.current = enabledKey;
    void syncEnabledSteps(userId, enabledIds);
  }, [enabledKey, userId]);

  // The active step's route (the entry replaces the history entry).
  const activeId: StepId | null = flow ? flow.steps[flow.active]?.id ?? null : null;
  const entered = useRef(false);
  useEffect(() => {
    if (!activeId) return;
    if (stepOfRoute(location.pathname) !== activeId) {
      navigate(STEP_ROUTES[activeId] + keptQuery(location.search), { replace: !entered.current });
    }
    entered.current = true;
  }, [activeId]);

  // A route change selects its step.
  useEffect(() => {
    if (!flow) return;
    const index = flow.steps.findIndex((s) => s.id === stepOfRoute(location.pathname));
    if (index >= 0 && index !== flow.active) setFlow({ ...flow, active: index, previous: flow.active });
  }, [location.pathname]);

  // Once per flow, when the entry step is shown.
  useEffect(() => {
    if (!flow || !loaded || firstStepSent.current || !activeId || activeId !== entry) return;
    firstStepSent.current = true;
    const calendar = flow.steps.find((s) => s.id === 'calendar');
    track('desktop_onboarding_first_step', {
      stepId: activeId,
      hadConnectedCalendar: loaded.firstLook.some((i) => i.kind === 'calendar' && i.connected),
      calendarStepStatus: calendar?.status ?? 'not_enabled',
      completedStepCount: loaded.progress.completedSteps?.length ?? 0,
    });
  }, [flow, loaded, activeId, entry]);

  const finish = useCallback(() => {
    if (finished.current) return;
    finished.current = true;
    onboardingRun.completed = true;
    track('completed_onboarding');
    track('desktop_onboarding_complete');
    navigate('/home');
  }, [navigate]);

  const apply = useCallback((move: Move) => {
    for (const left of move.left) {
      track('desktop_onboarding_step_progress', { stepId: left.id, status: left.status });
      if (userId !== undefined) void completeStep(userId, left.id);
    }
    if (move.kind === 'finished') finish(); else setFlow(move.state);
  }, [userId, finish]);

  const leave = useCallback((status: 'complete' | 'skipped') => {
    if (!flow || flow.steps.length === 0) { finish(); return; }
    apply(next(flow, status));
  }, [flow, apply, finish]);

  const refresh = useCallback(async () => {
    const list = await fetchIntegrations();
    setIntegrations(list);
    return list;
  }, []);

  if (userId === undefined || !loaded || !flow) return <div className="spinner" aria-busy="true" />;
  if (location.pathname.replace(/\/+$/, '') === '/onboarding' && !activeId) {
    return <Navigate to={STEP_ROUTES[ARM_ORDER[loaded.arm][0]] + location.search} replace />;
  }
  // With no step enabled the consent step is the one reached, and it finishes.
  const shown: StepId = activeId ?? 'analyticsOptIn';
  const stepper = gates.inExperiment('desktop_onboarding_stepper_experiment');
  return (
    <div className="onboarding" data-arm={loaded.arm}>
      {stepper ? (
        <ol className="stepper">
          {flow.steps.map((s, i) => {
            const look = i === flow.active ? 'current' : i < flow.active ? 'completed' : 'not started';
            return <li key={s.id} data-look={look} aria-current={look === 'current' ? 'step' : undefined}
                       aria-label={look === 'current' ? STEP_TITLES[s.id] : `${STEP_TITLES[s.id]}: ${look}`}>
              <span>{i + 1}</span> {STEP_TITLES[s.id]}</li>;
          })}
        </ol>
      ) : (
        <progress className="onboarding-progress" max={1}
                  value={flow.steps.length === 0 ? 1 : (flow.active + 1) / flow.steps.length} />
      )}
      {canGoBack(flow) && <button className="back" onClick={() => setFlow(back(flow))}>Back</button>}
      {shown === 'audioPermissions' && <PermissionsStep key={shown} onNext={leave} />}
      {shown === 'analyticsOptIn' && <AnalyticsStep key={shown} gdpr={gdpr} onNext={leave} />}
      {shown === 'calendar' &&
        <CalendarStep key={shown} arm={loaded.arm} integrations={integrations} refresh={refresh} onNext={leave} />}
      {shown === 'integrations' &&
        <IntegrationsStep key={shown} integrations={integrations} refresh={refresh} onNext={leave} />}
    </div>
  );
}
