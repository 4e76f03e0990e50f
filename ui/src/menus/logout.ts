// Signing out from the user menu, and ending a running recording first when the user
// confirms that it may be deleted.
import { invoke } from '../lib/bridge';
import { auth } from '../lib/auth';
import { nativeFetch } from '../lib/http';
import { log } from '../lib/logger';
import { analytics } from '../lib/telemetry';
import { toast } from '../components/Toasts';
import type { RecordingStep } from '../recording/model';

export interface RecordingAtLogOut { step: RecordingStep; orchestrated: boolean; sessionId: string | null }

export function recordingBlocksLogOut(step: RecordingStep): boolean {
  return step === 'CURRENTLY_RECORDING' || step === 'STOPPING_RECORDING';
}

// The sign-out itself. The stored analytics opt-in is left as the user set it; only the
// interface's own collection is switched back on.
export async function logOut(userId: string | number | undefined): Promise<void> {
  void analytics.track('desktop_user_menu_logs_out', { userId });
  await auth.logout();
  analytics.setCollecting(true);
}

async function deleteSession(id: string): Promise<void> {
  const r = await nativeFetch(`/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  if (!r.ok && r.status !== 404) throw new Error(`Failed to delete session ${id}: ${r.status}`);
}

export type ConfirmOutcome = 'ignored' | 'logged-out' | 'failed';

// "Delete Recording & Log Out": while stopping nothing happens; while recording the
// recording is aborted (and in the legacy flow its session deleted) before the sign-out.
export async function deleteRecordingAndLogOut(recording: RecordingAtLogOut,
                                               userId: string | number | undefined): Promise<ConfirmOutcome> {
  if (recording.step === 'STOPPING_RECORDING') return 'ignored';
  if (recording.step === 'CURRENTLY_RECORDING') {
    try {
      if (recording.orchestrated) {
        await invoke('cmd_signal_recording_abort');
      } else {
        await invoke('cmd_abort_recording', { reason: 'UserLogOut' });
        if (recording.sessionId) await deleteSession(recording.sessionId);
      }
    } catch (e) {
      log.error('Failed to delete recording', e);
      toast.show({ id: 'logout-delete-failed', text: 'Failed to delete recording' });
      return 'failed';
    }
  }
  try {
    await logOut(userId);
  } catch {
    return 'failed';
  }
  return 'logged-out';
}
