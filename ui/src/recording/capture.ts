// The capture state as the native side reports it: "Idle", "Stopping", or an object
// with one of the keys Recording, Stopped, Error, Cancelled.
import type { AudioInputDevice } from './model';

export interface RecordingCapture {
  started_at_unix_ms?: number;
  session_id?: string | null;
  recording_filepath?: string;
  params?: { microphone?: AudioInputDevice | null; output_path?: string | null };
}
export interface StoppedCapture {
  recording_filepath?: string;
  recording_filepaths?: string[];
  stop_reason?: unknown;
  session_id?: string | null;
}
export type CaptureState = 'Idle' | 'Stopping'
  | { Recording: RecordingCapture } | { Stopped: StoppedCapture } | { Error: unknown } | { Cancelled: unknown };
export type CaptureKind = 'Idle' | 'Stopping' | 'Recording' | 'Stopped' | 'Error' | 'Cancelled';

export function captureKind(state: unknown): CaptureKind | null {
  if (state === 'Idle' || state === 'Stopping') return state;
  if (state && typeof state === 'object') {
    for (const k of ['Recording', 'Stopped', 'Error', 'Cancelled'] as const) if (k in state) return k;
  }
  return null;
}

// The stopped recording's file: its own field, else the last of its segments.
export function stoppedPath(s: StoppedCapture): string | null {
  if (typeof s.recording_filepath === 'string') return s.recording_filepath;
  const list = s.recording_filepaths ?? [];
  return list.length ? list[list.length - 1] : null;
}
