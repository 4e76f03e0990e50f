// Joining a meeting while the previous one still records: stop it first, then do
// what the notification asked.
import { useEffect, useState } from 'react';
import { Dialog } from '../components/Dialog';
import { emit, errorText, invoke, listen } from '../lib/bridge';
import { log } from '../lib/logger';
import type { CalendarEvent } from './model';

export interface StopPriorIntent {
  type: 'record-and-open-tolvex' | 'join-meeting-without-tolvex' | 'join-and-record-and-nav-tolvex' | string;
  user_event_group?: CalendarEvent;
  meeting_link?: string;
}

export const JOIN_DELAY_MS = 1_200;

async function recordFromHome(intent: StopPriorIntent): Promise<void> {
  await emit('open_main_window_and_emit_event', { event: 'open-desktop-page', data: { pageRoute: '/home' } });
  await emit('external-start-recording', { source: 'join_and_start_meeting_notification', associatedEvent: intent.user_event_group });
}

async function openMeeting(link: string | undefined): Promise<void> {
  if (!link) return;
  try {
    await invoke('plugin:opener|open_url', { url: link });
  } catch (e) {
    log.error('Failed to open the meeting link: ' + errorText(e));
  }
}

export async function runIntent(intent: StopPriorIntent): Promise<void> {
  switch (intent.type) {
    case 'record-and-open-tolvex': return recordFromHome(intent);
    case 'join-meeting-without-tolvex': return openMeeting(intent.meeting_link);
    case 'join-and-record-and-nav-tolvex':
      await openMeeting(intent.meeting_link);
      await new Promise((r) => setTimeout(r, JOIN_DELAY_MS));
      return recordFromHome(intent);
    default:
      log.warn('Unknown stop-prior-recording intent: ' + String(intent.type));
  }
}

export function StopPriorRecordingPrompt() {
  const [intent, setIntent] = useState<StopPriorIntent | null>(null);
  useEffect(() => {
    const un = listen<{ intent?: StopPriorIntent }>('request-stop-prior-recording-confirm', (e) => {
      if (e.payload?.intent) setIntent(e.payload.intent);
    });
    return () => { void un.then((f) => f()).catch(() => {}); };
  }, []);
  const stopAndJoin = async () => {
    const chosen = intent;
    setIntent(null);
    if (!chosen) return;
    try {
      await invoke('cmd_signal_recording_stop', { source: 'stop_prior_recording_prompt' });
    } catch (e) {
      log.error('failed to signal stop for prior recording', errorText(e));
      return;
    }
    await runIntent(chosen).catch((e) => log.error('Failed to continue after stopping: ' + errorText(e)));
  };
  return (
    <Dialog open={intent !== null} onClose={() => setIntent(null)}>
      <div className="recording-modal stop-prior-prompt" aria-labelledby="stop-prior-title">
        <h2 id="stop-prior-title">Stop your current recording?</h2>
        <p>You're still recording your previous meeting. Stop it before joining the next one?</p>
        <div className="dialog-actions">
          <button onClick={() => setIntent(null)}>Cancel</button>
          <button className="primary" onClick={() => void stopAndJoin()}>Stop &amp; Join</button>
        </div>
      </div>
    </Dialog>
  );
}
