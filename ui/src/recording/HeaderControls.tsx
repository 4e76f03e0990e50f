// The header's record button, its starting text, and the controls of a running recording.
import { useContext, useEffect, useId, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { errorText, invoke } from '../lib/bridge';
import { DIALOG_OPENED } from '../components/Dialog';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { analytics } from '../lib/telemetry';
import { EngineContext } from './engine';
import { RECORDING_CONTROL_STEPS, STARTING_STEPS, useRecordingFlow, type AudioInputDevice } from './model';
import { chooseAudioInput, loadAudioInputs } from './microphone';
import { dashboardRoute, elapsedText } from './names';

export const RECORD_LABEL_EXPERIMENT = 'desktop_record_button_label';
const LABELS: Record<string, string> = { control: 'Record', variant_b: 'Record Now', variant_c: 'New Recording' };

// The record button's text by the experiment's `variant` ("Record" outside it).
export function recordButtonLabel(experiment: Record<string, unknown>): string {
  const variant = typeof experiment.variant === 'string' ? experiment.variant : 'control';
  return LABELS[variant] ?? LABELS.control;
}

export function RecordControls() {
  const { state } = useRecordingFlow();
  if (STARTING_STEPS.includes(state.step)) return <span className="recording-starting">Starting Recording...</span>;
  if (RECORDING_CONTROL_STEPS.includes(state.step)) return <RecordingControls />;
  return <RecordButton />;
}

function RecordButton() {
  const flow = useRecordingFlow();
  const [busy, setBusy] = useState(false);
  const click = async () => {
    if (busy || flow.state.step !== 'IDLE') return;
    void analytics.track('desktop_record_button_clicked', { source: 'banner_record_button' });
    void gates.logEvent('desktop_record_button_clicked', { source: 'banner_record_button' });
    setBusy(true);
    try {
      await flow.start();
    } finally {
      setBusy(false);
    }
  };
  return (
    <button className="record-button primary" aria-busy={busy} disabled={busy} onClick={() => void click()}>
      {recordButtonLabel(gates.experiment(RECORD_LABEL_EXPERIMENT))}
    </button>
  );
}

export const WIDE_HEADER_PX = 900;

function RecordingControls() {
  const flow = useRecordingFlow();
  const { state, orchestrated, stopSignalled } = flow;
  const location = useLocation();
  const navigate = useNavigate();
  const route = dashboardRoute(state.sessionId);
  const onDashboard = location.pathname.startsWith(route.replace(/\/transcript$/, ''));
  const busy = orchestrated && stopSignalled;
  const hintId = useId();
  return (
    <div className="recording-controls">
      <button disabled={onDashboard} title={onDashboard ? 'You’re currently viewing the Live Dashboard' : 'Open Live Dashboard'}
              onClick={() => navigate(route)}>Live Dashboard</button>
      <Waveform />
      <span className="recording-label">Recording</span>
      <Elapsed start={state.recordingStartTime} />
      {/* The hint is the page's own, not the web view's tooltip, which could stay on
          screen after the button went away with the stop. It is an element hidden from
          assistive technology and named as the button's description: text drawn by a
          style would join the button's name while the pointer is over it. */}
      <button className="stop-button has-hint" aria-describedby={hintId} aria-busy={busy}
              disabled={busy || state.step === 'STOPPING_RECORDING'}
              onClick={() => void flow.stop('recording_controls')}>
        Stop<span id={hintId} className="hint" aria-hidden="true">Stop Recording</span>
      </button>
      <MicrophoneMenu />
    </div>
  );
}

function Elapsed({ start }: { start: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, []);
  return <span className="recording-elapsed">{elapsedText(start ? now - start : 0)}</span>;
}

function useWide(): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= WIDE_HEADER_PX);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= WIDE_HEADER_PX);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return wide;
}

// The live spectrum: one request per frame, never two at once.
function Waveform() {
  const wide = useWide();
  const bands = wide ? 10 : 6;
  const width = wide ? 80 : 60;
  const [levels, setLevels] = useState<number[]>([]);
  const inFlight = useRef(false);
  useEffect(() => {
    let frame = 0;
    let alive = true;
    const tick = () => {
      if (!alive) return;
      if (!inFlight.current) {
        inFlight.current = true;
        invoke<number[]>('cmd_get_audio_spectrum')
          .then((v) => { if (alive && Array.isArray(v)) setLevels(v); })
          .catch(() => {})
          .finally(() => { inFlight.current = false; });
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => { alive = false; cancelAnimationFrame(frame); };
  }, []);
  const gap = 2;
  const barWidth = (width - gap * (bands - 1)) / bands;
  return (
    <div className="recording-waveform" role="img" aria-label="Microphone level" data-bands={bands}
         style={{ width, height: 32 }}>
      {Array.from({ length: bands }, (_, i) => {
        const level = Math.min(1, Math.max(0, Number(levels[i]) || 0));
        return <span key={i} style={{ width: barWidth, height: Math.max(2, Math.round(level * 32)) }} />;
      })}
    </div>
  );
}

function MicrophoneMenu() {
  const engine = useContext(EngineContext);
  const [open, setOpen] = useState(false);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [selected, setSelected] = useState<string>('');
  useEffect(() => {
    if (!open) return;
    let alive = true;
    loadAudioInputs().then((inputs) => {
      if (!alive) return;
      setDevices(inputs.devices);
      setSelected(inputs.selected?.id ?? '');
    }).catch((e) => log.warn('Failed to list the microphones', e));
    return () => { alive = false; };
  }, [open]);
  // A dialog opening over the header closes the popover.
  useEffect(() => {
    if (!open) return;
    const shut = () => setOpen(false);
    window.addEventListener(DIALOG_OPENED, shut);
    return () => window.removeEventListener(DIALOG_OPENED, shut);
  }, [open]);
  const choose = (id: string) => {
    const device = devices.find((d) => d.id === id);
    if (!device) return;
    setSelected(id);
    chooseAudioInput(device).then(() => engine?.selectDevice(device))
      .catch((e) => log.error('Failed to set the microphone: ' + errorText(e)));
  };
  return (
    <div className="recording-settings">
      <button aria-label="Recording Settings" aria-expanded={open} onClick={() => setOpen(!open)}>⚙</button>
      {open && (
        <div className="recording-settings-menu" role="menu">
          <label>Microphone Device
            <select value={selected} onChange={(e) => choose(e.target.value)}>
              {devices.map((d) => <option key={d.id} value={d.id}>{d.name}</option>)}
            </select>
          </label>
        </div>
      )}
    </div>
  );
}
