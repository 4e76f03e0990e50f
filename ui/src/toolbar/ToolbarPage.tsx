// The "/toolbar" page: the floating strip with the record control, the live
// level bars, the main-window button, the assistant question and its close.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type MouseEvent } from 'react';
import { emit, invoke, listen } from '../lib/bridge';
import { gates } from '../lib/gates';
import { analytics } from '../lib/telemetry';
import { ReportingBoundary } from '../components/ReportingBoundary';
import { useSpectrum } from './useSpectrum';
import { useToolbarSize } from './useToolbarSize';
import { Waveform } from './Waveform';
import './toolbar.css';

const ASSISTANT = 'Tolvex';
const ASSISTANT_PRODUCT = 'Tolvex';
export const ORCHESTRATOR_GATE = 'desktop_recording_flow_orchestrator';

// The name of a "recording-state-changed" payload: "Idle" or {"Recording": {...}}.
export function captureStateName(payload: unknown): string | null {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object') return Object.keys(payload)[0] ?? null;
  return null;
}

// Recording or Stopping: true; Stopped or Idle: false; anything else keeps it.
export function nextRecording(current: boolean, payload: unknown): boolean {
  const name = captureStateName(payload);
  if (name === 'Recording' || name === 'Stopping') return true;
  if (name === 'Stopped' || name === 'Idle') return false;
  return current;
}

function toMain(event: string, data: Record<string, unknown> = {}): Promise<unknown> {
  return emit('open_main_window_and_emit_event', { event, data }).catch(() => {});
}

export function assistantRoute(question: string): string {
  return `/ask?q=${encodeURIComponent(question)}&origin=${encodeURIComponent('toolbar')}`;
}

function Toolbar() {
  const [recording, setRecording] = useState(false);
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [question, setQuestion] = useState('');
  const strip = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const bands = useSpectrum(recording);
  useToolbarSize(strip, hovered, focused);

  useEffect(() => {
    const un = listen('recording-state-changed', (e) => setRecording((r) => nextRecording(r, e.payload)));
    return () => { void un.then((f) => f()).catch(() => {}); };
  }, []);
  useEffect(() => { if (searchOpen) input.current?.focus(); }, [searchOpen]);

  // This program runs the pointer-driven layout: entering gives hover and focus.
  const enter = () => { setHovered(true); setFocused(true); };
  const leave = () => { setHovered(false); setFocused(false); };
  const drag = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest('button, form, input')) return;
    invoke('plugin:window|start_dragging', { label: 'toolbar' }).catch(() => {});
  };

  const openMain = () => {
    void analytics.track('desktop_toolbar_open_main_app_clicked');
    void toMain('focus-main');
  };
  const start = async (e: MouseEvent<HTMLButtonElement>) => {
    const button = e.currentTarget;
    void analytics.track('desktop_toolbar_start_recording_clicked');
    await toMain('navigate-to-home');
    await toMain('external-start-recording', { source: 'toolbar' });
    button.blur();
  };
  const stop = async () => {
    void analytics.track('desktop_toolbar_stop_recording_clicked');
    const stopped = gates.check(ORCHESTRATOR_GATE)
      ? invoke('cmd_signal_recording_stop', { source: 'toolbar' })
      : invoke('cmd_stop_recording');
    await stopped.catch(() => {});
    await toMain('focus-main');
  };
  const openSearch = () => {
    void analytics.track('desktop_toolbar_ask_tolvex_clicked');
    setSearchOpen(true);
  };
  const closeSearch = () => { setQuestion(''); setSearchOpen(false); };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const q = question.trim();
    if (q !== '') {
      void analytics.track('desktop_toolbar_ask_tolvex_query_submitted');
      void toMain('open-desktop-page', { pageRoute: assistantRoute(q) });
    }
    closeSearch();
  };
  const escape = (e: KeyboardEvent) => { if (e.key === 'Escape') closeSearch(); };
  const close = () => {
    void analytics.track('desktop_toolbar_close_clicked');
    invoke('dismiss_toolbar').catch(() => {});
  };

  return (
    <div className={'toolbar-strip' + (hovered ? ' hovered' : '')} ref={strip} onMouseEnter={enter} onMouseLeave={leave}>
      <div className="toolbar-bar" onMouseDown={drag} data-drag-region="true">
        <div className="toolbar-handle" aria-hidden="true">
          {Array.from({ length: 8 }, (_, i) => <span key={i} />)}
        </div>
        <button className="toolbar-brand" title="Open Tolvex" aria-label="Open Tolvex" onClick={openMain}>
          <span className="brand-mark" aria-hidden="true" />
          {recording && <span className="toolbar-recording-dot" aria-hidden="true" />}
        </button>
        {!searchOpen && (recording ? (
          <div className="toolbar-record">
            <Waveform bands={bands} width={80} height={32} count={10} />
            <button className="toolbar-stop" title="Stop Recording" aria-label="Stop Recording" onClick={() => void stop()}>
              <span className="stop-mark" aria-hidden="true" />
            </button>
          </div>
        ) : (
          <button className="toolbar-start" title="Start Recording" aria-label="Start Recording" onClick={(e) => void start(e)}>
            <span className="record-mark" aria-hidden="true" />
          </button>
        ))}
        {searchOpen ? (
          <form className="toolbar-search" onSubmit={submit} onKeyDown={escape}>
            <input ref={input} value={question} onChange={(e) => setQuestion(e.target.value)}
                   aria-label={`Ask ${ASSISTANT}`} placeholder={`Ask ${ASSISTANT} anything...`} />
            <button type="button" aria-label={`Close ${ASSISTANT_PRODUCT}`} onClick={closeSearch}>×</button>
            <button type="submit" aria-label="Search">→</button>
          </form>
        ) : (
          <button className="toolbar-ask" title={`Ask ${ASSISTANT}`} aria-label="Search" onClick={openSearch}>
            <span className="ask-mark" aria-hidden="true" />
          </button>
        )}
      </div>
      <button className="toolbar-close" title="Hide Toolbar" aria-label="Close" onClick={close}>×</button>
    </div>
  );
}

export function ToolbarPage() {
  return (
    <ReportingBoundary message="ToolbarErrorBoundary caught an error" fingerprint="toolbar-error-boundary"
                       onError={() => { invoke('hide_toolbar').catch(() => {}); }}>
      <Toolbar />
    </ReportingBoundary>
  );
}
