// The recording flow of the main window: one provider, mounted in the main layout,
// publishes where the recording stands to the header controls, the modals, the live
// dashboard, the settings and the user menu. The gate chooses, once when the layout
// mounts, between the orchestrated flow (the native side owns the steps) and the
// legacy flow (this page steps through the native commands itself).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { gates } from '../lib/gates';
import { nativeFetch } from '../lib/http';
import { log } from '../lib/logger';
import { settingsCache } from '../lib/settings';
import { analytics } from '../lib/telemetry';
import { toast } from '../components/Toasts';
import { EngineContext, type FlowEngine, type Snapshot } from './engine';
import { LegacyFlow } from './legacy';
import { loadAudioInputs } from './microphone';
import { IDLE_STATE, RecordingFlowContext, type RecordingFlow, type RecordingState, type StartOptions } from './model';
import { OrchestratedFlow } from './orchestrated';
import { RecordingModals } from './RecordingModals';
import { QuitWhileRecordingDialog } from './QuitDialog';
import { StopPriorRecordingPrompt } from './StopPriorPrompt';

export const ORCHESTRATOR_GATE = 'desktop_recording_flow_orchestrator';

export interface RecordingFlowProviderProps {
  children?: ReactNode;
  // Forces the flow; by default the gate decides when the provider mounts.
  orchestrated?: boolean;
}

const IDLE_SNAPSHOT: Snapshot = { state: IDLE_STATE, flowId: 0, stopSignalled: false };
const noSubscription = () => () => {};

async function deleteSession(id: string): Promise<void> {
  const r = await nativeFetch('/sessions/' + encodeURIComponent(id), { method: 'DELETE' });
  if (!r.ok && r.status !== 404) throw new Error(`DELETE /sessions/${id}: ${r.status}`);
}

function makeEngine(orchestrated: boolean, navigate: (path: string) => void): FlowEngine {
  if (orchestrated) return new OrchestratedFlow(navigate);
  return new LegacyFlow({
    navigate,
    consentEnabled: () => settingsCache.get().then((s) => s?.show_recording_consent_modal !== false, () => true),
    deleteSession,
    showToast: (id, text) => toast.show({ id, text }),
  });
}

// Entering CURRENTLY_RECORDING and leaving it are tracked, with the recording's length.
function useRecordingAnalytics(state: RecordingState): void {
  const previous = useRef(state);
  useEffect(() => {
    const was = previous.current;
    previous.current = state;
    if (was.step !== 'CURRENTLY_RECORDING' && state.step === 'CURRENTLY_RECORDING') {
      void analytics.track('desktop_recording_started');
      void gates.logEvent('desktop_recording_started');
    } else if (was.step === 'CURRENTLY_RECORDING' && state.step !== 'CURRENTLY_RECORDING') {
      const now = Date.now();
      const props: Record<string, unknown> = { durationMs: Math.max(0, now - (was.recordingStartTime ?? now)), wasHost: true };
      if (was.associatedEvent) props.participantCount = 1;
      void analytics.track('desktop_recording_ended', props);
    }
  }, [state]);
}

export function RecordingFlowProvider({ children, orchestrated: forced }: RecordingFlowProviderProps) {
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  // Chosen once, when the gates first answer.
  const [orchestrated, setOrchestrated] = useState<boolean | null>(forced ?? null);
  useEffect(() => {
    if (orchestrated !== null) return;
    let alive = true;
    void gates.ready().then(() => { if (alive) setOrchestrated(gates.check(ORCHESTRATOR_GATE)); });
    return () => { alive = false; };
  }, [orchestrated]);
  const engine = useMemo(() => (orchestrated === null ? null : makeEngine(orchestrated, (p) => navigateRef.current(p))),
                         [orchestrated]);
  useEffect(() => engine?.attach(), [engine]);
  // A start asked for before the gates decided the flow runs once the flow is there.
  const early = useRef<{ options?: StartOptions; done: () => void } | null>(null);
  useEffect(() => {
    const asked = early.current;
    if (!engine || !asked) return;
    early.current = null;
    void engine.start(asked.options).finally(asked.done);
  }, [engine]);
  useEffect(() => {
    if (!engine) return;
    let alive = true;
    loadAudioInputs().then(({ selected }) => { if (alive) engine.selectDevice(selected); })
      .catch((e) => log.warn('Failed to list the microphones', e));
    return () => { alive = false; };
  }, [engine]);
  const snapshot = useSyncExternalStore(engine ? engine.snapshot.subscribe : noSubscription,
                                        () => (engine ? engine.snapshot.get() : IDLE_SNAPSHOT));
  useRecordingAnalytics(snapshot.state);
  const value = useMemo<RecordingFlow>(() => ({
    state: snapshot.state,
    orchestrated: orchestrated === true,
    flowId: snapshot.flowId,
    stopSignalled: snapshot.stopSignalled,
    start: (options) => engine?.start(options) ??
      new Promise<void>((done) => { early.current?.done(); early.current = { options, done }; }),
    stop: (source) => engine?.stop(source) ?? Promise.resolve(),
    abortOptedOut: () => engine?.abortOptedOut() ?? Promise.resolve(),
  }), [snapshot, engine, orchestrated]);
  return (
    <RecordingFlowContext.Provider value={value}>
      <EngineContext.Provider value={engine}>
        {children}
        <RecordingModals />
        <QuitWhileRecordingDialog />
        <StopPriorRecordingPrompt />
      </EngineContext.Provider>
    </RecordingFlowContext.Provider>
  );
}
