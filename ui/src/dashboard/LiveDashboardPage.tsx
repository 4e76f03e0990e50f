// The live dashboard of a session ("/dashboard/<id>", sub-routes "transcript" and
// "notes"): the running recording's title, the live transcript, and after the
// recording the post-recording panel.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { NavLink, Navigate, Route, Routes, useNavigate, useParams } from 'react-router-dom';
import { useVirtualizer } from '@tanstack/react-virtual';
import { invoke, listen } from '../lib/bridge';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { toast } from '../components/Toasts';
import { STARTING_STEPS, useRecordingFlow, type RecordingState } from '../recording/model';
import { Transcript, type TranscriptMessage } from './transcript';
import { useServiceSession } from './session';
import { PostRecordingPanel } from '../panel/PostRecordingPanel';
import './dashboard.css';

export const LIVE_TRANSCRIPT_GATE = 'desktop_new_audio_pipeline';
export const OPTED_OUT_TEXT = 'This recording has ended and the data will be deleted.';

// The transcript of the current session, kept while the main window lives so that
// switching between the sub-routes keeps it; a new session starts it empty.
const live = { sessionId: null as string | null, transcript: new Transcript(), listeners: new Set<() => void>() };

export function liveTranscript(sessionId: string): Transcript {
  if (live.sessionId !== sessionId) {
    live.sessionId = sessionId;
    live.transcript.clear();
  }
  return live.transcript;
}

// One listener for the window's life, started by the first dashboard shown with the
// gate on: messages that arrive while another page is open are kept for the session.
let listening = false;
function listenForTranscript() {
  if (listening) return;
  listening = true;
  listen<TranscriptMessage>('broadcast-transcript', (e) => {
    if (live.sessionId === null) return;
    live.transcript.add([e.payload]);
    for (const l of live.listeners) l();
  }).catch((e) => { listening = false; log.error('Failed to listen for the live transcript', e); });
}

function useTranscriptRows(sessionId: string, enabled: boolean) {
  const transcript = liveTranscript(sessionId);
  useEffect(() => { if (enabled) listenForTranscript(); }, [enabled]);
  const version = useSyncExternalStore((fn) => { live.listeners.add(fn); return () => live.listeners.delete(fn); },
                                       () => transcript.version);
  return { rows: transcript.rows(), version };
}

function TranscriptList({ sessionId }: { sessionId: string }) {
  const enabled = gates.check(LIVE_TRANSCRIPT_GATE);
  const { rows } = useTranscriptRows(sessionId, enabled);
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => parent.current,
                                       estimateSize: () => 56, overscan: 6 });
  const pinned = useRef(true);
  useEffect(() => {
    if (pinned.current && rows.length > 0) virtualizer.scrollToIndex(rows.length - 1, { align: 'end' });
  }, [rows.length, virtualizer]);
  // Until a first turn arrives the pane says what will show there, and whether
  // the live stream that brings it is connected.
  const empty = rows.length === 0 && (
    <div className="transcript-empty">
      <p>The transcript appears here as people speak.</p>
      {!enabled && <p className="transcript-offline">The live transcript is not connected for this recording.</p>}
    </div>
  );
  if (!enabled) return <div className="transcript" data-testid="transcript">{empty}</div>;
  return (
    <div ref={parent} className="transcript" data-testid="transcript"
         onScroll={(e) => { const el = e.currentTarget; pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80; }}>
      {empty}
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <div key={row.id} data-index={item.index} ref={virtualizer.measureElement}
                 className={row.final ? 'turn' : 'turn partial'}
                 style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${item.start}px)` }}>
              <span className="speaker">{row.speaker}</span>
              <p>{row.text}</p>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function defaultTitle(state: RecordingState): string {
  const event = state.associatedEvent?.title;
  if (event) return event;
  const start = new Date(state.recordingStartTime ?? Date.now());
  const when = start.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  return 'New Recording on {0}'.replace('{0}', when);
}

function isRecordingHere(state: RecordingState, id: string): boolean {
  return state.sessionId === id && (STARTING_STEPS.includes(state.step) || state.step === 'CURRENTLY_RECORDING'
                                    || state.step === 'STOPPING_RECORDING');
}

function TitleField({ state }: { state: RecordingState }) {
  const [title, setTitle] = useState(() => defaultTitle(state));
  const edit = (value: string) => {
    setTitle(value);
    invoke('cmd_set_recording_title', { title: value }).catch((e) => log.error('Failed to set recording title', e));
  };
  return <input className="dashboard-title" aria-label="Recording title" value={title} onChange={(e) => edit(e.target.value)} />;
}

export function DashboardOffline() {
  return <p className="dashboard-offline">You are offline</p>;
}

export function LiveDashboardPage() {
  const { sessionId = '' } = useParams();
  const flow = useRecordingFlow();
  const navigate = useNavigate();
  const { session, reload } = useServiceSession(sessionId);
  const ended = useRef(false);
  const recording = isRecordingHere(flow.state, sessionId);
  const editable = flow.state.step !== 'IDLE' && flow.state.sessionId === sessionId;

  useEffect(() => {
    if (!session?.opt_out || ended.current) return;
    ended.current = true;
    toast.show({ id: 'recording-opted-out', text: OPTED_OUT_TEXT });
    // Only this session's own recording is ended; another one running stays.
    if (editable) flow.abortOptedOut().catch((e) => log.error('Failed to abort recording', e));
    navigate('/home');
  }, [session?.opt_out, flow, navigate, editable]);

  return (
    <div className="dashboard">
      <div className="dashboard-head">
        {editable ? <TitleField key={sessionId} state={flow.state} />
                  : <h1 className="dashboard-title">{session?.title || ''}</h1>}
        <nav className="dashboard-tabs">
          <NavLink to="transcript">Transcript</NavLink>
          <NavLink to="notes">Notes</NavLink>
        </nav>
      </div>
      <Routes>
        <Route path="transcript" element={<TranscriptList sessionId={sessionId} />} />
        <Route path="notes" element={<textarea className="notes" aria-label="Notes" />} />
        <Route path="*" element={<Navigate to="transcript" replace />} />
      </Routes>
      {!recording && session && <PostRecordingPanel sessionId={sessionId} session={session} reload={reload} />}
    </div>
  );
}
