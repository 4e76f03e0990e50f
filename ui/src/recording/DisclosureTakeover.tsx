// The full-panel notice the live dashboard shows the first time a recording runs in a
// flow (orchestrated flow): 5 s, or until the recording ends.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useRecordingFlow } from './model';

export interface DisclosureTakeoverProps {
  // The session the dashboard shows (its route's id, "offline" for an offline session).
  sessionId: string;
}

export const TAKEOVER_MS = 5_000;
export const CONSENT_QUESTION = 'How do I ask everyone for consent before recording a meeting?';

// The flows whose notice has been shown, for the window's life.
const shownFlows = new Set<number>();

export function DisclosureTakeover({ sessionId }: DisclosureTakeoverProps) {
  const { state, orchestrated, flowId } = useRecordingFlow();
  const navigate = useNavigate();
  const [visible, setVisible] = useState(false);
  const recording = state.step === 'CURRENTLY_RECORDING';
  const ours = (state.sessionId || 'offline') === sessionId;
  useEffect(() => {
    if (!orchestrated || !recording || !ours || shownFlows.has(flowId)) return;
    shownFlows.add(flowId);
    setVisible(true);
  }, [orchestrated, recording, ours, flowId]);
  useEffect(() => {
    if (!visible) return;
    const timer = setTimeout(() => setVisible(false), TAKEOVER_MS);
    return () => clearTimeout(timer);
  }, [visible]);
  useEffect(() => { if (!recording) setVisible(false); }, [recording]);
  if (!visible) return null;
  return (
    <div className="disclosure-takeover" role="status">
      <h2>You're recording this meeting</h2>
      <p>Tolvex is privacy-first — make sure everyone knows and consents to being recorded.</p>
      <button onClick={() => navigate('/ask?q=' + encodeURIComponent(CONSENT_QUESTION))}>Ask Tolvex about recording consent</button>
      <p className="takeover-progress-label">Live transcript starting…</p>
      <div className="takeover-progress"><span style={{ animationDuration: TAKEOVER_MS + 'ms' }} /></div>
    </div>
  );
}
