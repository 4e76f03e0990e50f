// After an unclean exit the signed-in main window offers to send a crash report
// (the recent logs); asked once per start, behind its gate.
import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { analytics, errorReporter } from '../lib/telemetry';
import { Dialog } from '../components/Dialog';
import { toast } from '../components/Toasts';
import './crash.css';

export const CRASH_GATE = 'desktop_enable_crash_detection';
export const CRASH_FAILED_TOAST = 'crash_report_failed';

export const CRASH_TEXTS = {
  title: 'App Crash Detected',
  body: 'It looks like the app closed unexpectedly during your last session. Would you like to send a crash report to help our team fix the issue?',
  collect: "What we'll collect:",
  items: ['Diagnostic logs from the past 5 days', 'Information about when the crash occurred', 'Basic system information'],
  privacy: 'No personal information will be included in the report.',
  noThanks: 'No Thanks',
  send: 'Send Report',
  sentTitle: 'Crash Report Sent',
  sentBody: 'Thanks for your patience - our team has been notified.',
  failed: 'Failed to send crash report. Please contact support for more assistance.',
};

// The question is asked once per window start, whichever layout mount asks it.
let asked = false;
export function resetCrashOffer(): void { asked = false; }

type Phase = 'closed' | 'offer' | 'sending' | 'sent';

export function CrashOffer() {
  const [phase, setPhase] = useState<Phase>('closed');

  useEffect(() => {
    let alive = true;
    void gates.ready().then(async () => {
      if (!alive || asked || !gates.check(CRASH_GATE)) return;
      asked = true;
      try {
        if (await invoke<boolean>('cmd_check_crash_detected') === true && alive) setPhase('offer');
      } catch (e) {
        log.error('Failed to check for a crash', e);
      }
    });
    return () => { alive = false; };
  }, []);

  const close = () => {
    if (phase === 'offer') void analytics.track('desktop_crash_report_no_thanks_button_clicked');
    if (phase !== 'sending') setPhase('closed');
  };
  const send = async () => {
    void analytics.track('desktop_crash_report_send_report_button_clicked');
    setPhase('sending');
    try {
      await invoke('cmd_submit_crash_report');
      setPhase('sent');
    } catch (e) {
      void errorReporter.capture(e);
      log.error('Failed to send crash report', e);
      toast.show({ id: CRASH_FAILED_TOAST, text: CRASH_TEXTS.failed });
      setPhase('offer');
    }
  };

  return (
    <Dialog open={phase !== 'closed'} onClose={close}>
      {phase === 'sent' ? (
        <div className="crash-offer">
          <h2>{CRASH_TEXTS.sentTitle}</h2>
          <p>{CRASH_TEXTS.sentBody}</p>
          <button onClick={() => setPhase('closed')}>Close</button>
        </div>
      ) : (
        <div className="crash-offer">
          <h2>{CRASH_TEXTS.title}</h2>
          <p>{CRASH_TEXTS.body}</p>
          <p>{CRASH_TEXTS.collect}</p>
          <ul>{CRASH_TEXTS.items.map((item) => <li key={item}>{item}</li>)}</ul>
          <p className="note">{CRASH_TEXTS.privacy}</p>
          <div className="dialog-actions">
            <button onClick={close} disabled={phase === 'sending'}>{CRASH_TEXTS.noThanks}</button>
            <button onClick={() => void send()} disabled={phase === 'sending'} aria-busy={phase === 'sending'}>
              {CRASH_TEXTS.send}
            </button>
          </div>
        </div>
      )}
    </Dialog>
  );
}
