// The post-recording panel in the live dashboard's lower left corner: it follows the
// session's upload through the native queue, then the report's processing on the
// service, offers to link the recording to a calendar event, shows the sharing
// state, deletes the recording, and when the report is complete offers to open it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { invoke, listen } from '../lib/bridge';
import { getJson, nativeFetch } from '../lib/http';
import { log } from '../lib/logger';
import { analytics } from '../lib/telemetry';
import { format } from '../lib/format';
import { stage } from '../lib/stage';
import { auth } from '../lib/auth';
import { deleteConfirmation } from './storage';
import { useEventQueue } from '../lib/eventQueue';
import { toast } from '../components/Toasts';
import type { ServiceSession } from '../dashboard/session';
import { itemOf, startState, suggestionWindow, topSuggestion, uploadError,
         type CalendarEvent, type PanelError, type PostState, type QueueItem } from './model';
import { DeleteRecordingDialog, LinkToEventDialog, ManageSharingDialog } from './dialogs';
import { ReportReadyBanner } from './ReportReadyBanner';

export const PROGRESS_INTERVAL_MS = 100;
async function send(method: string, url: string, body?: unknown): Promise<void> {
  const r = await nativeFetch(url, { method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
                                     body: body === undefined ? undefined : JSON.stringify(body) });
  if (!r.ok) throw new Error(`${method} ${url}: ${r.status}`);
}

function attendeeCount(event: CalendarEvent | null): number {
  return Array.isArray(event?.attendees) ? event!.attendees!.length : 0;
}

function TrashIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
      <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.8 9.5h6.4L12 4M6.8 6.5v5M9.2 6.5v5" />
    </svg>
  );
}

export interface PanelProps { sessionId: string; session: ServiceSession; reload: () => Promise<void> }

export function PostRecordingPanel({ sessionId, session, reload }: PanelProps) {
  const navigate = useNavigate();
  const [state, setState] = useState<PostState>('none');
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<PanelError>(null);
  const [linkedId, setLinkedId] = useState<string | null>(null);
  const [events, setEvents] = useState<CalendarEvent[] | null>(null);
  const [expanded, setExpanded] = useState(true);
  const [access, setAccess] = useState<unknown[] | null>(null);
  const [dialog, setDialog] = useState<null | 'link' | 'delete' | 'sharing'>(null);
  const openedAt = useRef(Date.now());
  const shownTracked = useRef(false);
  const encoded = encodeURIComponent(sessionId);

  const readQueue = useCallback(async () => {
    const queue = await invoke<QueueItem[]>('cmd_get_upload_queue');
    return itemOf(queue, sessionId);
  }, [sessionId]);

  // Start: the queue item decides where the panel begins.
  useEffect(() => {
    let alive = true;
    readQueue().then((item) => {
      if (!alive) return;
      setState((s) => (s === 'none' ? startState(item) : s));
      if (item?.status === 'Pending' || item?.status === 'Uploading') setProgress(0);
      if (item && typeof item.status === 'object') setError(uploadError(item.status));
      if (item?.metadata.user_event_group_id) setLinkedId(String(item.metadata.user_event_group_id));
    }).catch((e) => {
      log.error('Failed to read the upload queue', e);
      if (alive) setState((s) => (s === 'none' ? 'processing' : s));
    });
    return () => { alive = false; };
  }, [readQueue]);

  // Upload progress: at most one update per PROGRESS_INTERVAL_MS; the latest one
  // that arrived meanwhile is applied when the interval ends.
  const throttle = useRef<{ last: number; pending: number | null; timer: ReturnType<typeof setTimeout> | null }>(
    { last: -Infinity, pending: null, timer: null });
  useEffect(() => {
    const t = throttle.current;
    const un = listen<{ item: QueueItem; uploadProgress: number }>('upload-queue-item-progress-updated', (e) => {
      if (e.payload?.item?.metadata?.session_id !== sessionId) return;
      const value = Number(e.payload.uploadProgress);
      const now = Date.now();
      if (now - t.last >= PROGRESS_INTERVAL_MS && t.timer === null) {
        t.last = now;
        setProgress(value);
        return;
      }
      t.pending = value;
      if (t.timer === null) {
        t.timer = setTimeout(() => {
          t.timer = null;
          t.last = Date.now();
          if (t.pending !== null) setProgress(t.pending);
          t.pending = null;
        }, Math.max(0, PROGRESS_INTERVAL_MS - (now - t.last)));
      }
    });
    return () => {
      if (t.timer) clearTimeout(t.timer);
      t.timer = null;
      void un.then((f) => f()).catch(() => {});
    };
  }, [sessionId]);

  const onItem = useEventQueue<QueueItem>((item) => {
    if (item?.metadata?.session_id !== sessionId) return;
    if (item.status === 'Completed') {
      setState('processing');
      setError(null);
      readQueue().then((again) => {
        if (again?.metadata.user_event_group_id) setLinkedId(String(again.metadata.user_event_group_id));
      }).catch((e) => log.error('Failed to read the upload queue', e));
    } else if (typeof item.status === 'object' && item.status !== null) {
      const err = uploadError(item.status);
      log.error('[PostRecording] Upload failed for session', sessionId, err);
      setError(err);
    } else {
      setState('uploading');
      setError(null);
    }
  });
  useEffect(() => {
    const un = listen<QueueItem>('upload-queue-item-updated', (e) => onItem(e.payload));
    return () => { void un.then((f) => f()).catch(() => {}); };
  }, [onItem]);

  // Processing: the service's report status.
  useEffect(() => {
    if (state !== 'processing') return;
    if (session.processing_status === 'completed' || session.report_content) {
      setState('completed');
      setError(null);
    } else if (session.processing_status === 'errored' && error !== 'processing_error') {
      log.error('[PostRecording] Report processing errored for session', sessionId);
      setError('processing_error');
    }
  }, [state, session.processing_status, session.report_content, sessionId, error]);

  useEffect(() => {
    if (session.user_event_group_id != null) setLinkedId(String(session.user_event_group_id));
  }, [session.user_event_group_id]);

  // The calendar events from the day before the session to the day after.
  const sessionStart = Date.parse(session.start_time ?? '') || openedAt.current;
  useEffect(() => {
    let alive = true;
    const q = new URLSearchParams(suggestionWindow(sessionStart)).toString();
    getJson<CalendarEvent[]>('/user-event-groups?' + q, { cached: false })
      .then((list) => { if (alive) setEvents(Array.isArray(list) ? list : []); })
      .catch((e) => { log.warn('Failed to read calendar events', e); if (alive) setEvents([]); });
    return () => { alive = false; };
  }, [sessionStart]);

  useEffect(() => {
    if (state !== 'completed') return;
    let alive = true;
    getJson<{ access?: unknown[] }>(`/sessions/${encoded}/access`, { cached: false })
      .then((a) => { if (alive) setAccess(Array.isArray(a.access) ? a.access : []); })
      .catch((e) => log.warn('Failed to read report access', e));
    return () => { alive = false; };
  }, [state, encoded]);

  const visible = state !== 'none';
  useEffect(() => {
    if (visible && !shownTracked.current) {
      shownTracked.current = true;
      void analytics.track('desktop_post_recording_popup_shown', { sessionId });
    }
  }, [visible, sessionId]);

  const linked = useMemo(() => (linkedId ? (events ?? []).find((e) => String(e.id) === linkedId) ?? null : null),
                         [linkedId, events]);
  const suggestion = useMemo(() => (linkedId || !events ? null : topSuggestion(events, sessionStart, openedAt.current)),
                             [linkedId, events, sessionStart]);
  const owner = auth.state.current_user?.id;
  const mayManage = session.user_id == null || owner == null || String(session.user_id) === String(owner);

  if (!visible) return null;

  // The help centre's new-request page, in the browser.
  const openSupport = () => {
    invoke('plugin:opener|open_url', { url: stage().helpUrl.replace(/\/+$/, '') + '/requests/new' })
      .catch((e) => log.error('Failed to open the support page', e));
  };

  const retry = async () => {
    void analytics.track('desktop_post_recording_popup_try_again_clicked', { sessionId });
    try {
      const item = await readQueue();
      if (!item) { log.warn('No upload queue item to retry for session', sessionId); return; }
      setError(null);
      await invoke('cmd_retry_failed_upload', { itemId: item.id });
    } catch (e) {
      log.error('Failed to retry upload', e);
    }
  };

  const toggleShare = async (enabled: boolean) => {
    void analytics.track('desktop_post_recording_popup_auto_share_toggled', { enabled, source: 'popup' });
    try {
      await send('POST', `/sessions/${encoded}/share`, { share: enabled });
      await reload();
    } catch (e) {
      log.error('Failed to change sharing', e);
    }
  };

  const manageSharing = () => {
    void analytics.track('desktop_post_recording_popup_manage_sharing_clicked', { sessionId });
    setDialog('sharing');
  };
  const manageLink = (children: React.ReactNode) => <button className="link" onClick={manageSharing}>{children}</button>;

  const remove = async () => {
    try {
      await send('DELETE', `/sessions/${encoded}`);
      await invoke('cmd_delete_recording_file_by_session_id', { sessionId });
      toast.show({ id: 'recording-deleted', text: 'Recording deleted successfully!' });
      navigate('/home');
    } catch (e) {
      log.error('Failed to delete recording', e);
      toast.show({ id: 'recording-delete-failed', text: 'Failed to delete recording. Please try again.' });
    }
  };
  const askDelete = () => {
    void analytics.track('desktop_post_recording_popup_delete_clicked', { sessionId });
    if (deleteConfirmation()) setDialog('delete'); else void remove();
  };

  const title = state === 'completed' ? 'Report Complete' : state === 'processing' ? 'Creating Report' : 'Uploading';
  const attendees = attendeeCount(linked);
  const uploadDone = state !== 'uploading';

  return (
    <section className="post-recording-panel" aria-label="Post-recording panel" data-state={state}>
      <div className="panel-head">
        <h2>{title}</h2>
        {state === 'processing' && !error && <span className="panel-spinner" aria-label="Processing" />}
        {error && <span className="error-mark" aria-label="Error">!</span>}
        <button aria-label="Delete recording" title="Delete recording" disabled={!mayManage} onClick={askDelete}><TrashIcon /></button>
        <button aria-label={expanded ? 'Collapse' : 'Expand'}
                onClick={() => { void analytics.track('desktop_post_recording_popup_expand_toggled', { expanded: !expanded }); setExpanded(!expanded); }}>
          {expanded ? '▾' : '▸'}
        </button>
      </div>
      {state === 'uploading' && progress !== null &&
        <progress className={error ? 'upload-progress failed' : 'upload-progress'} max={100} value={progress} aria-label="Upload progress" />}
      {expanded && (
        <div className="panel-body">
          {error && error !== 'processing_error' &&
            <p>{format('We couldn\'t finish uploading your recording. Please <0>try again</0>.',
                       [(c) => <button className="link" onClick={() => void retry()}>{c}</button>])}</p>}
          {error === 'processing_error' &&
            <p>{format('Unfortunately, an error occurred while processing your report. Please <0>contact support</0> if this problem persists.',
                       [(c) => <button className="link" onClick={openSupport}>{c}</button>])}</p>}
          {!error && (
            <ol className="steps">
              <li data-done={uploadDone}>{uploadDone ? 'Recording uploaded and saved' : 'Uploading recording...'}</li>
              <li data-done={state === 'completed'}>
                {state === 'completed' ? 'Report complete' : state === 'processing' ? 'Creating your report...' : 'Create report'}
              </li>
            </ol>
          )}
          {state !== 'completed' && linked && attendees > 1 && (
            <div className="sharing">
              {mayManage && (
                <label className="switch">
                  <input type="checkbox" role="switch" checked={session.shared === true}
                         onChange={(e) => void toggleShare(e.target.checked)} />
                  Auto-Share Report
                </label>
              )}
              <p>
                {session.shared && mayManage ? 'Share this report with event participants after upload.'
                  : session.shared ? format('{n, plural, one {This report is shared with # person. <0>Manage Sharing</0>} other {This report is shared with # people. <1>Manage Sharing</1>}}',
                                            { n: attendees - 1, 0: manageLink, 1: manageLink })
                  : format('This report is private. Share manually. <0>Manage Sharing</0>', [manageLink])}
              </p>
            </div>
          )}
          {state !== 'completed' && !linked && suggestion && (
            <div className="suggestion">
              <h3>Link to an event?</h3>
              <p>{format('We found <0>{0}</0> during this time. <1>Review Suggestion</1>', {
                0: () => <strong>{suggestion.title ?? ''}</strong>,
                1: (c) => (
                  <button className="link" onClick={() => {
                    void analytics.track('desktop_post_recording_popup_review_suggestion_clicked', { sessionId });
                    setDialog('link');
                  }}>{c}</button>),
              })}</p>
            </div>
          )}
          {state === 'completed' && access && access.length > 1 && (
            <div className="shared-state"><h3>Auto-Shared</h3><p>This report is now shared with event participants.</p></div>
          )}
          {state === 'completed' && access && access.length === 1 && (
            <div className="shared-state"><h3>Report not automatically shared</h3>
              <p>{format('This report is private. Share manually. <0>Manage Sharing</0>', [manageLink])}</p></div>
          )}
        </div>
      )}
      {state === 'completed' && <ReportReadyBanner sessionId={sessionId} />}
      {dialog === 'link' && suggestion && events &&
        <LinkToEventDialog sessionId={sessionId} events={events} initial={suggestion}
                           onClose={() => setDialog(null)} onLinked={async (id) => { setLinkedId(id); await reload(); }} />}
      {dialog === 'delete' && <DeleteRecordingDialog onClose={() => setDialog(null)} onDelete={remove} />}
      {dialog === 'sharing' && <ManageSharingDialog sessionId={sessionId} onClose={() => setDialog(null)} />}
    </section>
  );
}
