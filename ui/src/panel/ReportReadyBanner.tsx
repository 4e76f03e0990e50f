// The banner that offers the finished report. Its 10 s countdown runs only while the
// main window has focus: losing focus holds the time left until focus comes back.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { invoke, listen } from '../lib/bridge';

export const REPORT_COUNTDOWN_MS = 10_000;

function useMainFocused(): boolean | null {
  const [focused, setFocused] = useState<boolean | null>(null);
  useEffect(() => {
    let alive = true;
    const un = listen<{ focused?: boolean }>('window-focus-changed', (e) => setFocused(e.payload?.focused === true));
    invoke<boolean>('plugin:window|is_focused', { label: 'main' })
      .then((f) => { if (alive) setFocused((old) => old ?? f === true); })
      .catch(() => { if (alive) setFocused((old) => old ?? false); });
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, []);
  return focused;
}

export function ReportReadyBanner({ sessionId }: { sessionId: string }) {
  const navigate = useNavigate();
  const focused = useMainFocused();
  const [seen, setSeen] = useState(false);
  const [stayed, setStayed] = useState(false);
  const left = useRef(REPORT_COUNTDOWN_MS);
  const open = (redirected: boolean) =>
    navigate(`/report/${encodeURIComponent(sessionId)}?report_show_redirected_banner=${redirected}`, { replace: true });

  useEffect(() => { if (focused) setSeen(true); }, [focused]);
  // A layout effect: the timer is cleared in the same commit that shows the
  // banner held, so a timer due meanwhile cannot open the report.
  useLayoutEffect(() => {
    if (!focused || stayed) return;
    const began = Date.now();
    const timer = setTimeout(() => open(true), left.current);
    return () => {
      clearTimeout(timer);
      left.current = Math.max(0, left.current - (Date.now() - began));
    };
  }, [focused, stayed]);

  if (!seen) return null;
  if (stayed) {
    return (
      <div className="report-ready" role="status">
        <p>Your full report is ready! Refresh to view the summary, action items, and more.</p>
        <button onClick={() => open(false)}>Refresh Report</button>
      </div>
    );
  }
  return (
    <div className="report-ready" role="status" data-countdown={focused ? 'running' : 'held'}>
      <p>Your report is complete! This page will refresh in 10 seconds to show the full report.</p>
      <button onClick={() => open(false)}>View Report</button>
      <button onClick={() => setStayed(true)}>Stay on Transcript</button>
    </div>
  );
}
