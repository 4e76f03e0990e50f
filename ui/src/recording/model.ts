// The recording flow's model: the steps, the state a flow publishes, its idle
// value, and the context the provider (flow.tsx) fills for the header controls,
// the modals, the live dashboard, the settings and the user menu. It imports no
// component, so every one of them can read it without an import circle.
import { createContext, useContext } from 'react';

export const RECORDING_STEPS = [
  'IDLE',
  'REQUEST_PERMISSIONS',
  'CREATE_DESKTOP_SESSION',
  'DISCLOSURE_REMINDER',
  'STARTING_RECORDING',
  'CURRENTLY_RECORDING',
  'STOPPING_RECORDING',
  'STOPPED_RECORDING',
  'AUTOMATIC_UPLOAD',
] as const;
export type RecordingStep = (typeof RECORDING_STEPS)[number];

// The steps the header shows as starting, and the ones with the recording controls.
export const STARTING_STEPS: readonly RecordingStep[] = ['CREATE_DESKTOP_SESSION', 'DISCLOSURE_REMINDER', 'STARTING_RECORDING'];
export const RECORDING_CONTROL_STEPS: readonly RecordingStep[] = ['CURRENTLY_RECORDING', 'STOPPING_RECORDING', 'STOPPED_RECORDING'];

// The native orchestrator's steps (`current_step`).
export type OrchestratorStep = 'RequestPermissions' | 'SessionCreation' | 'StartRecording' | 'Recording' | 'SaveRecording';

// Sources of "external-start-recording" (and of the header's own start).
export type StartSource = 'toolbar' | 'tray_menu' | 'meeting_detected_notification' | 'issue_adding_tolvex_notification'
  | 'join_and_start_meeting_notification' | 'banner_record_button';
// `source` of `cmd_signal_recording_stop`.
export type StopSource = 'toolbar' | 'recording_controls' | 'recording_reminder_notification' | 'stop_prior_recording_prompt';

// The meeting a recording belongs to (a calendar event as the service gives it).
export interface CalendarEvent { id: string | number; title?: string; [key: string]: unknown }

export interface AudioInputDevice { id: string; name: string; isSelected: boolean; isDefault: boolean }

export interface RecordingState {
  step: RecordingStep;
  associatedEvent: CalendarEvent | null;
  audioInputDevice: AudioInputDevice | null;
  // Start of capture, milliseconds since the epoch.
  recordingStartTime: number | null;
  // The backend session; "" for an offline session in the orchestrated flow.
  sessionId: string | null;
  recordingFilePath: string | null;
  // From the stopped capture state (legacy flow).
  stopReason: unknown;
}

export const IDLE_STATE: RecordingState = {
  step: 'IDLE', associatedEvent: null, audioInputDevice: null, recordingStartTime: null,
  sessionId: null, recordingFilePath: null, stopReason: null,
};

export interface StartOptions {
  associatedEvent?: CalendarEvent | null;
  detectedPlatform?: string | null;
  source?: StartSource;
}

export interface RecordingFlow {
  state: RecordingState;
  // True when the orchestrated flow runs (chosen once when the layout mounted).
  orchestrated: boolean;
  // Counts the flows: a new value each time a recording flow leaves IDLE.
  flowId: number;
  // The stop signal has been sent for this flow (orchestrated): the stop stays busy.
  stopSignalled: boolean;
  // The header record button and the home page's record action.
  start(options?: StartOptions): Promise<void>;
  // The header stop button ("recording_controls") and other stops by source.
  stop(source?: StopSource): Promise<void>;
  // Ends the running recording because a participant opted out (orchestrated abort or
  // the legacy abort with "RecordingOptedOutOf").
  abortOptedOut(): Promise<void>;
}

const noop = async () => {};

export const RecordingFlowContext = createContext<RecordingFlow>({
  state: IDLE_STATE, orchestrated: false, flowId: 0, stopSignalled: false,
  start: noop, stop: noop, abortOptedOut: noop,
});

export function useRecordingFlow(): RecordingFlow {
  return useContext(RecordingFlowContext);
}
