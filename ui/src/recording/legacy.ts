// The legacy flow: the page steps through permissions, session creation, the consent
// reminder, start, stop and save itself, calling the native commands one by one.
import { errorText, invoke } from '../lib/bridge';
import { log } from '../lib/logger';
import { grantedFrom, readPermissionAnswers, type GatheredState, type PermissionAnswers } from '../lib/permissions';
import { analytics } from '../lib/telemetry';
import { captureKind, stoppedPath, type CaptureState, type RecordingCapture, type StoppedCapture } from './capture';
import { listenAll, type ExternalStart, type FlowEngine, type Snapshot } from './engine';
import { IDLE_STATE, type AudioInputDevice, type CalendarEvent, type RecordingState, type RecordingStep,
         type StartOptions } from './model';
import { dashboardRoute, recordingFilename, sessionTitle } from './names';
import { newFlowId, Published } from './store';

export const SAVED_LOCALLY = "Your recording has been saved locally and will be uploaded when you're back online.";

export interface LegacyDeps {
  navigate(path: string): void;
  // The setting `show_recording_consent_modal` (true when absent).
  consentEnabled(): Promise<boolean>;
  // Asks the service to delete a session that never recorded.
  deleteSession(id: string): Promise<void>;
  showToast(id: string, text: string): void;
  now?: () => Date;
}

interface NextArgs {
  associatedEvent?: CalendarEvent | null;
  sessionId?: string;
  filePath?: string;
  capture?: CaptureState;
  stopReason?: unknown;
}

const DEVICE_FOLLOWS_EXCEPT: RecordingStep[] = ['CURRENTLY_RECORDING', 'STOPPING_RECORDING', 'STOPPED_RECORDING'];

export class LegacyFlow implements FlowEngine {
  readonly snapshot = new Published<Snapshot>({ state: IDLE_STATE, flowId: 0, stopSignalled: false });
  private answers: PermissionAnswers | null = null;
  private platform: string | null = null;
  private filename: string | null = null;
  private device: AudioInputDevice | null = null;
  // Bumped by every reset: a chain of steps started before it stops.
  private generation = 0;
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly deps: LegacyDeps) {}

  private get s(): RecordingState { return this.snapshot.get().state; }
  private now(): Date { return this.deps.now?.() ?? new Date(); }

  private set(patch: Partial<RecordingState>): void {
    const prev = this.snapshot.get();
    const state = { ...prev.state, ...patch };
    if (!DEVICE_FOLLOWS_EXCEPT.includes(state.step)) state.audioInputDevice = this.device;
    const flowId = prev.state.step === 'IDLE' && state.step !== 'IDLE' ? newFlowId() : prev.flowId;
    this.snapshot.set({ state, flowId, stopSignalled: false });
  }

  attach(): () => void {
    const un = listenAll([
      ['recording-state-changed', () => void this.refreshCapture()],
      ['external-start-recording', (e) => this.externalStart((e.payload ?? {}) as ExternalStart)],
      ['external-stop-recording', () => { if (this.s.step === 'CURRENTLY_RECORDING') void this.next({}, ['CURRENTLY_RECORDING']); }],
    ]);
    void this.refreshCapture();
    return un;
  }

  // Steps run one after another; a step that waits for the user ends its run. A call
  // made for a given step does nothing once the flow has left it (a second click, or
  // a grant and the modal's button both moving on from the permissions).
  next(args: NextArgs = {}, from?: readonly RecordingStep[]): Promise<void> {
    const run = this.chain.then(() => {
      if (from && !from.includes(this.s.step)) return;
      return this.run(args, this.generation);
    });
    this.chain = run.catch((e) => log.error('desktop: recording step failed: ' + errorText(e)));
    return this.chain;
  }

  start(options: StartOptions = {}): Promise<void> {
    if (options.detectedPlatform !== undefined) this.platform = options.detectedPlatform ?? null;
    return this.next('associatedEvent' in options ? { associatedEvent: options.associatedEvent ?? null } : {}, ['IDLE']);
  }

  stop(): Promise<void> { return this.next({}, ['CURRENTLY_RECORDING', 'STOPPED_RECORDING']); }

  async abortOptedOut(): Promise<void> {
    try {
      await invoke('cmd_abort_recording', { reason: 'RecordingOptedOutOf' });
    } catch (e) {
      log.error('desktop: failed to abort recording: ' + errorText(e));
    }
  }

  permissionsDone(): Promise<void> { return this.next({}, ['REQUEST_PERMISSIONS']); }
  async permissionsCancelled(): Promise<void> { this.reset(); }
  consentConfirmed(): Promise<void> { return this.next({}, ['DISCLOSURE_REMINDER']); }
  consentCancelled(): void { this.reset(); }

  selectDevice(device: AudioInputDevice | null): void {
    this.device = device;
    if (!DEVICE_FOLLOWS_EXCEPT.includes(this.s.step)) this.set({});
  }

  // New answers refresh the capture state; in REQUEST_PERMISSIONS two grants move on.
  permissionAnswers(answers: PermissionAnswers): void {
    const changed = JSON.stringify(answers) !== JSON.stringify(this.answers);
    this.answers = answers;
    if (!changed) return;
    const g = grantedFrom(answers);
    if (this.s.step === 'REQUEST_PERMISSIONS' && g.microphone && g.systemAudio) void this.next({}, ['REQUEST_PERMISSIONS']);
    void this.refreshCapture();
  }

  private externalStart(payload: ExternalStart): void {
    if (this.s.step !== 'IDLE') return;
    this.platform = payload.detectedPlatform ?? null;
    void analytics.track('desktop_record_button_clicked', { source: payload.source });
    void this.next({ associatedEvent: payload.associatedEvent ?? null }, ['IDLE']);
  }

  reset(): void {
    const { step, sessionId } = this.s;
    this.generation++;
    if (sessionId && (step === 'DISCLOSURE_REMINDER' || step === 'STARTING_RECORDING')) {
      this.deps.deleteSession(sessionId)
        .catch((e) => log.error('desktop: failed to delete ghost session on reset: ' + errorText(e)));
    }
    this.platform = null;
    this.filename = null;
    this.set({ ...IDLE_STATE });
  }

  async refreshCapture(): Promise<void> {
    const asked = this.s.step;
    const generation = this.generation;
    let capture: CaptureState;
    try {
      capture = await invoke<CaptureState>('cmd_get_recording_state');
    } catch (e) {
      log.error('desktop: failed to get recording state: ' + errorText(e));
      return;
    }
    // An answer to an older step is stale: the step that followed asks anew when it must.
    if (this.s.step !== asked || this.generation !== generation) return;
    const kind = captureKind(capture);
    const step = this.s.step;
    if (step !== 'IDLE' && step !== 'REQUEST_PERMISSIONS' && step !== 'STOPPING_RECORDING' &&
        (kind === 'Cancelled' || kind === 'Error' || kind === 'Idle')) {
      this.reset();
      return;
    }
    const change = (kind === 'Recording' && step !== 'CURRENTLY_RECORDING') ||
      (kind === 'Stopping' && step !== 'STOPPING_RECORDING') ||
      (kind === 'Stopped' && step !== 'STOPPED_RECORDING' && step !== 'AUTOMATIC_UPLOAD') ||
      (kind === 'Idle' && (step === 'CURRENTLY_RECORDING' || step === 'STOPPED_RECORDING')) ||
      ((kind === 'Error' || kind === 'Cancelled') && step !== 'IDLE');
    if (change) void this.next({ capture }, [step]);
  }

  private async run(args: NextArgs, generation: number): Promise<void> {
    if (generation !== this.generation) return;
    const current = this.s.step;
    // 1. Permissions.
    let answers = this.answers;
    if (current === 'IDLE' || current === 'REQUEST_PERMISSIONS') {
      try {
        answers = await readPermissionAnswers();
        this.permissionAnswersQuietly(answers);
      } catch (e) {
        log.error('desktop: failed to read permissions: ' + errorText(e));
      }
    }
    if (!answers) return;
    try {
      const gathered = await invoke<GatheredState>('cmd_get_permissions_gathered_state');
      if (gathered) answers = { ...answers, gathered };
    } catch (e) {
      log.error('desktop: failed to get permissions gathered state: ' + errorText(e));
    }
    if (generation !== this.generation) return;
    const granted = grantedFrom(answers);
    if (!granted.microphone || !granted.systemAudio) {
      this.set({ step: 'REQUEST_PERMISSIONS', sessionId: null, recordingStartTime: null, recordingFilePath: null,
                 ...('associatedEvent' in args ? { associatedEvent: args.associatedEvent ?? null } : {}) });
      return;
    }
    // 2. The next step.
    const kind = captureKind(args.capture);
    let step: RecordingStep;
    if (kind === 'Recording') step = 'CURRENTLY_RECORDING';
    else if (kind === 'Stopping') step = 'STOPPED_RECORDING';
    else if (kind === 'Stopped') step = 'AUTOMATIC_UPLOAD';
    else {
      switch (current) {
        case 'IDLE': case 'REQUEST_PERMISSIONS': step = 'CREATE_DESKTOP_SESSION'; break;
        case 'CREATE_DESKTOP_SESSION':
          step = (await this.deps.consentEnabled()) ? 'DISCLOSURE_REMINDER' : 'STARTING_RECORDING';
          if (generation !== this.generation) return;
          break;
        case 'DISCLOSURE_REMINDER': step = 'STARTING_RECORDING'; break;
        case 'STARTING_RECORDING': step = 'CURRENTLY_RECORDING'; break;
        case 'CURRENTLY_RECORDING': step = 'STOPPING_RECORDING'; break;
        case 'STOPPING_RECORDING': step = 'STOPPED_RECORDING'; break;
        default: step = 'AUTOMATIC_UPLOAD';
      }
    }
    // 3. Entering it.
    const patch: Partial<RecordingState> = { step };
    if ('associatedEvent' in args) patch.associatedEvent = args.associatedEvent ?? null;
    if (args.sessionId !== undefined) patch.sessionId = args.sessionId;
    if (args.filePath !== undefined) patch.recordingFilePath = args.filePath;
    this.set(patch);
    switch (step) {
      case 'CREATE_DESKTOP_SESSION': return this.createSession(generation);
      case 'DISCLOSURE_REMINDER': return;
      case 'STARTING_RECORDING': return this.startRecording();
      case 'CURRENTLY_RECORDING': {
        if (kind !== 'Recording') return;
        const r = (args.capture as { Recording: RecordingCapture }).Recording ?? {};
        const sessionId = r.session_id ?? null;
        this.set({ recordingStartTime: r.started_at_unix_ms ?? null, audioInputDevice: r.params?.microphone ?? null,
                   recordingFilePath: r.params?.output_path ?? r.recording_filepath ?? null, sessionId });
        this.deps.navigate(dashboardRoute(sessionId));
        return;
      }
      case 'STOPPING_RECORDING':
        this.set({ recordingFilePath: null });
        invoke('cmd_stop_recording').catch((e) => log.error('desktop: failed to stop recording: ' + errorText(e)));
        return;
      case 'STOPPED_RECORDING': {
        if (kind === 'Stopped') {
          const st = (args.capture as { Stopped: StoppedCapture }).Stopped ?? {};
          this.set({ recordingFilePath: stoppedPath(st), stopReason: st.stop_reason ?? null });
        } else {
          this.set({ ...(args.filePath !== undefined ? { recordingFilePath: args.filePath } : {}),
                     ...('stopReason' in args ? { stopReason: args.stopReason ?? null } : {}) });
        }
        return;
      }
      case 'AUTOMATIC_UPLOAD': return this.save();
      default:
        log.error('Unable to determine next step from state: ' + step);
    }
  }

  private permissionAnswersQuietly(answers: PermissionAnswers): void {
    const changed = JSON.stringify(answers) !== JSON.stringify(this.answers);
    this.answers = answers;
    if (changed) void this.refreshCapture();
  }

  private async createSession(generation: number): Promise<void> {
    let id: string | null = null;
    try {
      id = await invoke<string | null>('cmd_create_desktop_session', { title: sessionTitle(this.now()) });
    } catch (e) {
      log.error('desktop: failed to create desktop session: ' + errorText(e));
    }
    if (generation !== this.generation) return;
    const event = this.s.associatedEvent;
    if (id && event) {
      invoke('cmd_associate_session_with_user_event_group', { sessionId: id, userEventGroupId: String(event.id) })
        .catch((e) => log.error('desktop: failed to associate session: ' + errorText(e)));
    } else if (!id) {
      log.warn('no session id from the backend! The app is most likely offline!');
    }
    return this.run(id ? { sessionId: id } : {}, generation);
  }

  private startRecording(): void {
    const event = this.s.associatedEvent;
    this.filename = recordingFilename(event, this.now());
    const platform = this.platform;
    this.platform = null;
    log.info(`desktop: invoking cmd_start_recording (hasAssociatedEventId=${event ? 'yes' : 'no'})`);
    invoke('cmd_start_recording', {
      sessionId: this.s.sessionId ?? undefined,
      associatedEventId: event ? String(event.id) : undefined,
      recordingFilename: this.filename,
      detectedPlatform: platform ?? undefined,
    }).catch((e) => log.error('desktop: cmd_start_recording failed: ' + errorText(e)));
  }

  private save(): void {
    const recordingName = this.filename ?? recordingFilename(this.s.associatedEvent, this.now());
    void (async () => {
      try {
        await invoke('cmd_save_recording', { recordingName });
      } catch (e) {
        log.error('desktop: failed to save recording: ' + errorText(e));
      }
      const online = await invoke<boolean>('cmd_check_connectivity').catch(() => false);
      if (online === false) this.deps.showToast('recording-saved-locally', SAVED_LOCALLY);
    })();
    if (!this.s.sessionId) this.deps.navigate('/home');
  }
}
