// The panel's dialogs: linking the recording to a calendar event, confirming a
// delete, and the report's access list.
import { useEffect, useState } from 'react';
import { Dialog } from '../components/Dialog';
import { getJson, nativeFetch } from '../lib/http';
import { log } from '../lib/logger';
import { analytics } from '../lib/telemetry';
import type { CalendarEvent } from './model';
import { setDeleteConfirmation } from './storage';

function shortTime(t: string | undefined): string {
  const d = t ? new Date(t) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleTimeString(undefined, { timeStyle: 'short' }) : '';
}

export function eventLabel(e: CalendarEvent): string {
  return `${e.title ?? ''} (${shortTime(e.start_time)} - ${shortTime(e.end_time)})`;
}

async function call(method: string, url: string, body: unknown): Promise<void> {
  const r = await nativeFetch(url, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`${method} ${url}: ${r.status}`);
}

export function LinkToEventDialog({ sessionId, events, initial, onClose, onLinked }: {
  sessionId: string; events: CalendarEvent[]; initial: CalendarEvent; onClose: () => void;
  onLinked: (eventId: string) => Promise<void>;
}) {
  const [eventId, setEventId] = useState(String(initial.id));
  const [title, setTitle] = useState(initial.title ?? '');
  const [autoShare, setAutoShare] = useState(true);
  const [busy, setBusy] = useState(false);
  const cancel = () => { void analytics.track('desktop_post_recording_link_to_event_modal_canceled', { sessionId }); onClose(); };
  const confirm = async () => {
    void analytics.track('desktop_post_recording_link_to_event_modal_confirmed', { sessionId, autoShare });
    void analytics.track('desktop_post_recording_popup_link_to_event_confirmed', { sessionId, autoShare });
    setBusy(true);
    const session = encodeURIComponent(sessionId);
    try {
      await call('PATCH', `/sessions/${session}/user_event_group/${encodeURIComponent(eventId)}`, { auto_share: autoShare });
      await call('PATCH', `/sessions/${session}`, { title });
      await onLinked(eventId);
      onClose();
    } catch (e) {
      log.error('Failed to link the recording to the event', e);
      setBusy(false);
    }
  };
  return (
    <Dialog open onClose={cancel}>
      <div className="panel-dialog">
      <h2>Link to Event</h2>
      <label>Link to Calendar Event
        <select value={eventId} onChange={(e) => {
          setEventId(e.target.value);
          setTitle(events.find((x) => String(x.id) === e.target.value)?.title ?? title);
        }}>
          {events.map((e) => <option key={String(e.id)} value={String(e.id)}>{eventLabel(e)}</option>)}
        </select>
      </label>
      <label>Recording Title
        <input required value={title} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label className="switch">
        <input type="checkbox" role="switch" checked={autoShare} onChange={(e) => {
          setAutoShare(e.target.checked);
          void analytics.track('desktop_post_recording_popup_auto_share_toggled', { enabled: e.target.checked, source: 'link_to_event_modal' });
        }} />
        Auto-Share Report
      </label>
      <div className="dialog-actions">
        <button onClick={cancel}>Cancel</button>
        <button disabled={busy || title.trim() === ''} onClick={() => void confirm()}>Link to Event</button>
      </div>
      </div>
    </Dialog>
  );
}

export function DeleteRecordingDialog({ onClose, onDelete }: { onClose: () => void; onDelete: () => Promise<void> }) {
  const [dontShow, setDontShow] = useState(false);
  const close = () => { setDeleteConfirmation(!dontShow); onClose(); };
  return (
    <Dialog open onClose={() => { void analytics.track('desktop_post_recording_delete_modal_canceled'); close(); }}>
      <div className="panel-dialog">
      <h2>Delete Recording?</h2>
      <p>This action is permanent and cannot be undone.</p>
      <label>
        <input type="checkbox" checked={dontShow} onChange={(e) => {
          setDontShow(e.target.checked);
          void analytics.track('desktop_post_recording_delete_modal_dont_show_again_changed', { checked: e.target.checked });
        }} />
        Don't show this again
      </label>
      <div className="dialog-actions">
        <button onClick={() => { void analytics.track('desktop_post_recording_delete_modal_canceled'); close(); }}>Cancel</button>
        <button className="danger" onClick={() => {
          void analytics.track('desktop_post_recording_delete_modal_confirmed');
          close();
          void onDelete();
        }}>Delete Recording</button>
      </div>
      </div>
    </Dialog>
  );
}

interface AccessEntry { user_id?: string | number; email?: string; role?: string }

export function ManageSharingDialog({ sessionId, onClose }: { sessionId: string; onClose: () => void }) {
  const [access, setAccess] = useState<AccessEntry[] | null>(null);
  useEffect(() => {
    getJson<{ access?: AccessEntry[] }>(`/sessions/${encodeURIComponent(sessionId)}/access`, { cached: false })
      .then((a) => setAccess(a.access ?? []))
      .catch((e) => { log.warn('Failed to read report access', e); setAccess([]); });
  }, [sessionId]);
  return (
    <Dialog open onClose={onClose}>
      <div className="panel-dialog">
      <h2>Manage Sharing</h2>
      <ul>{(access ?? []).map((a, i) => <li key={i}>{a.email ?? String(a.user_id ?? '')} {a.role ?? ''}</li>)}</ul>
      <div className="dialog-actions"><button onClick={onClose}>Close</button></div>
      </div>
    </Dialog>
  );
}
