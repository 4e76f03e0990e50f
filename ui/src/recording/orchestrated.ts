// The orchestrated flow: the native orchestrator owns the steps; the page starts it,
// answers its questions and mirrors its state.
import { emit, errorText, invoke } from '../lib/bridge';
import { log } from '../lib/logger';
import type { PermissionAnswers } from '../lib/permissions';
import { analytics } from '../lib/telemetry';
import { listenAll, type ExternalStart, type FlowEngine, type Snapshot } from './engine';
import { IDLE_STATE, type AudioInputDevice, type CalendarEvent, type OrchestratorStep, type RecordingState,
         type RecordingStep, type StartOptions, type StopSource } from './model';
import { dashboardRoute, sessionTitle } from './names';
import { newFlowId, Published } from './store';

export const POLL_MS = 1_000;

export interface OrchestratorRecordingState {
  session?: unknown;
  microphone_input_device?: AudioInputDevice | null;
  recording_start_time?: number | null;
  associated_event?: CalendarEvent | null;
  recording_file_paths?: string[];
}
export interface OrchestratorAnswer { current_step: OrchestratorStep | string; recording_state: OrchestratorRecordingState }

const EMPTY_DEVICE: AudioInputDevice = { id: '', name: '', isSelected: false, isDefault: false };

// The online session's id, or "" for any other session value.
export function onlineSessionId(session: unknown): string {
  if (session && typeof session === 'object' && 'Online' in session) {
    const v = (session as { Online: unknown }).Online;
    if (typeof v === 'string') return v;
    if (v && typeof v === 'object' && 'id' in v) return String((v as { id: unknown }).id);
    if (typeof v === 'number') return String(v);
  }
  return '';
}

const STEPS: Record<string, RecordingStep> = {
  RequestPermissions: 'REQUEST_PERMISSIONS', SessionCreation: 'CREATE_DESKTOP_SESSION', StartRecording: 'STARTING_RECORDING',
  Recording: 'CURRENTLY_RECORDING', SaveRecording: 'AUTOMATIC_UPLOAD',
};

// The published state for an orchestrator answer (null: no flow).
export function mapOrchestrated(answer: OrchestratorAnswer | null): RecordingState {
  const step = answer ? STEPS[answer.current_step] : undefined;
  if (!answer || !step) return IDLE_STATE;
  const rs = answer.recording_state ?? {};
  const paths = rs.recording_file_paths ?? [];
  const path = paths.length ? paths[paths.length - 1] : '';
  const base = { ...IDLE_STATE, step, associatedEvent: rs.associated_event ?? null,
                 audioInputDevice: rs.microphone_input_device ?? null };
  switch (step) {
    case 'REQUEST_PERMISSIONS': case 'CREATE_DESKTOP_SESSION': return base;
    case 'STARTING_RECORDING': return { ...base, sessionId: onlineSessionId(rs.session) };
    case 'CURRENTLY_RECORDING':
      return { ...base, recordingStartTime: rs.recording_start_time ?? 0, sessionId: onlineSessionId(rs.session),
               recordingFilePath: path, audioInputDevice: rs.microphone_input_device ?? EMPTY_DEVICE };
    default: return { ...base, sessionId: onlineSessionId(rs.session), recordingFilePath: path };
  }
}

export class OrchestratedFlow implements FlowEngine {
  readonly snapshot = new Published<Snapshot>({ state: IDLE_STATE, flowId: 0, stopSignalled: false });
  private lastStep: string | null = null;
  private recordingState: OrchestratorRecordingState | null = null;
  // Answers apply in call order: a slow read never rolls a newer one back.
  private calls = 0;
  private applied = 0;

  constructor(private readonly navigate: (path: string) => void) {}

  attach(): () => void {
    const un = listenAll([
      ['recording-orchestrator-state-changed', () => void this.read()],
      ['request-session-title', () => {
        emit('session-title-provided', { title: sessionTitle() })
          .catch((e) => log.error('desktop: failed to provide the session title: ' + errorText(e)));
      }],
      ['external-start-recording', (e) => this.externalStart((e.payload ?? {}) as ExternalStart)],
      ['external-stop-recording', (e) => {
        if (this.lastStep !== 'Recording') return;
        void this.signalStop(((e.payload ?? {}) as { source?: StopSource }).source);
      }],
    ]);
    const timer = setInterval(() => void this.read(), POLL_MS);
    void this.read();
    return () => { clearInterval(timer); un(); };
  }

  async read(): Promise<void> {
    const call = ++this.calls;
    let answer: OrchestratorAnswer | null;
    try {
      answer = await invoke<OrchestratorAnswer | null>('cmd_get_orchestrator_recording_state');
    } catch (e) {
      log.error('desktop: failed to read the orchestrator state: ' + errorText(e));
      return;
    }
    if (call <= this.applied) return;
    this.applied = call;
    this.apply(answer ?? null);
  }

  private apply(answer: OrchestratorAnswer | null): void {
    if (!answer) {
      this.lastStep = null;
      this.recordingState = null;
      this.publish(IDLE_STATE);
      return;
    }
    if (answer.current_step !== this.lastStep && answer.current_step === 'StartRecording') {
      this.navigate(dashboardRoute(onlineSessionId(answer.recording_state?.session)));
    }
    this.lastStep = answer.current_step;
    if (JSON.stringify(answer.recording_state) !== JSON.stringify(this.recordingState)) {
      this.recordingState = answer.recording_state;
    }
    this.publish(mapOrchestrated({ current_step: answer.current_step, recording_state: this.recordingState ?? {} }));
  }

  private publish(state: RecordingState): void {
    const prev = this.snapshot.get();
    if (JSON.stringify(prev.state) === JSON.stringify(state)) return;
    const flowId = prev.state.step === 'IDLE' && state.step !== 'IDLE' ? newFlowId() : prev.flowId;
    const controls = ['CURRENTLY_RECORDING', 'STOPPING_RECORDING', 'STOPPED_RECORDING'];
    const stopSignalled = prev.stopSignalled && controls.includes(state.step);
    this.snapshot.set({ state, flowId, stopSignalled });
  }

  private externalStart(payload: ExternalStart): void {
    void analytics.track('desktop_record_button_clicked', { source: payload.source });
    void this.orchestrate({ associatedEvent: payload.associatedEvent ?? undefined,
                            detectedPlatform: payload.detectedPlatform ?? undefined });
  }

  private async orchestrate(args: Record<string, unknown>): Promise<void> {
    try {
      await invoke('cmd_orchestrate_start_recording', args);
    } catch (e) {
      log.error('desktop: failed to start the recording: ' + errorText(e));
    }
    void this.read();
  }

  start(options: StartOptions = {}): Promise<void> {
    return this.orchestrate(options.associatedEvent ? { associatedEvent: options.associatedEvent } : {});
  }

  private async signalStop(source?: StopSource): Promise<boolean> {
    try {
      await invoke('cmd_signal_recording_stop', { source });
      return true;
    } catch (e) {
      log.error('desktop: failed to signal the recording stop: ' + errorText(e));
      return false;
    }
  }

  // The stop stays busy once sent; a signal that failed leaves it usable.
  async stop(source: StopSource = 'recording_controls'): Promise<void> {
    this.snapshot.set({ ...this.snapshot.get(), stopSignalled: true });
    if (!(await this.signalStop(source))) this.snapshot.set({ ...this.snapshot.get(), stopSignalled: false });
  }

  async abortOptedOut(): Promise<void> {
    try {
      await invoke('cmd_signal_recording_abort');
    } catch (e) {
      log.error('desktop: failed to abort the recording: ' + errorText(e));
    }
  }

  async permissionsDone(): Promise<void> {
    try {
      await invoke('cmd_complete_recording_permissions');
    } catch (e) {
      log.error('desktop: failed to complete the recording permissions: ' + errorText(e));
    }
    void this.read();
  }

  async permissionsCancelled(): Promise<void> {
    try {
      await invoke('cmd_abort_recording_permissions');
    } catch (e) {
      log.error('desktop: failed to abort the recording permissions: ' + errorText(e));
    }
    void this.read();
  }

  permissionAnswers(_answers: PermissionAnswers): void {}
  async consentConfirmed(): Promise<void> {}
  consentCancelled(): void {}
  selectDevice(_device: AudioInputDevice | null): void {}
}
