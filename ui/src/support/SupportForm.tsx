// "Report an Issue": the issue type, the description and the follow-up wish go to
// support as a ticket, with the diagnostic logs the native side attaches.
import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import { gates } from '../lib/gates';
import { analytics, errorReporter } from '../lib/telemetry';
import { log } from '../lib/logger';
import { Dialog } from '../components/Dialog';
import { toast } from '../components/Toasts';
import { issueTypes, loadTicketFields, type IssueTypes } from './ticketFields';
import { closeSupportForm, useSupportFormOpen } from './store';
import './support.css';

export const SUPPORT_GATE = 'desktop_report_an_issue';
export const SUPPORT_FAILED_TOAST = 'support_report_failed';
export const MIN_DESCRIPTION = 5;
export const MAX_DESCRIPTION = 15_000;

export const SUPPORT_TEXTS = {
  title: 'Report an Issue',
  issueType: 'Issue Type',
  issueTypePlaceholder: 'Select an issue type',
  description: 'Please describe your issue',
  descriptionPlaceholder: "Describe the issue you're experiencing...",
  counter: (n: number) => `${n.toLocaleString('en-US')} / 15,000 characters (minimum 5)`,
  followUp: 'Request a follow-up from our support team',
  followUpNote: 'Our support team will reach out to you for more details or to provide updates on the resolution.',
  logsNote: 'All available diagnostic logs will be automatically attached to your report.',
  cancel: 'Cancel',
  submit: 'Submit Report',
  sentTitle: 'Issue Reported',
  sentBody: 'Thanks for flagging this - our team has been notified. You will receive an email confirmation shortly.',
  failed: 'Failed to submit report. Please try again.',
};

// Unchecked the first time the form opens in a window; closing it sets it back to checked.
let followUpDefault = false;
export function resetSupportFormDefaults(): void { followUpDefault = false; }

export interface TicketRequest {
  subject: string;
  description: string;
  customFields?: { id: number; value: string }[];
  tags: string[];
}

// The ticket the form sends for its values.
export function ticketRequest(types: IssueTypes, chosen: string, description: string, followUp: boolean): TicketRequest {
  const option = types.options.find((o) => o.value === chosen);
  const label = option ? (option.label || option.value) : 'Issue Report';
  const request: TicketRequest = { subject: `Desktop Report | ${label}`, description: description.trim(),
                                   tags: followUp ? ['desktop_app'] : ['desktop_app', 'no_follow'] };
  if (chosen && types.fieldId !== null) request.customFields = [{ id: types.fieldId, value: chosen }];
  return request;
}

// The form, mounted by the main layout; the user menu opens it.
export function SupportFormHost() {
  const open = useSupportFormOpen();
  return <SupportForm open={open && gates.check(SUPPORT_GATE)} onClose={closeSupportForm} />;
}

export function SupportForm({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [types, setTypes] = useState<IssueTypes>({ fieldId: null, options: [] });
  const [chosen, setChosen] = useState('');
  const [description, setDescription] = useState('');
  const [reachedMinimum, setReachedMinimum] = useState(false);
  const [followUp, setFollowUp] = useState(followUpDefault);
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);

  useEffect(() => {
    if (!open) return;
    let alive = true;
    setFollowUp(followUpDefault);
    void loadTicketFields().then((fields) => { if (alive) setTypes(issueTypes(fields)); });
    return () => { alive = false; };
  }, [open]);

  const length = description.trim().length;
  const valid = length >= MIN_DESCRIPTION && length <= MAX_DESCRIPTION;
  const invalid = length > MAX_DESCRIPTION || (reachedMinimum && length < MIN_DESCRIPTION);

  const close = () => {
    followUpDefault = true;
    setChosen('');
    setDescription('');
    setReachedMinimum(false);
    setSent(false);
    setBusy(false);
    onClose();
  };
  const type = (text: string) => {
    if (text.length > MAX_DESCRIPTION) return;
    setDescription(text);
    if (text.trim().length >= MIN_DESCRIPTION) setReachedMinimum(true);
  };
  const submit = async () => {
    if (description.trim() === '' || !valid || busy) return;
    void analytics.track('desktop_support_modal_submit_button_clicked', { followupRequested: followUp });
    setBusy(true);
    try {
      await invoke('cmd_submit_support_ticket', { ...ticketRequest(types, chosen, description, followUp) });
      setSent(true);
    } catch (e) {
      void errorReporter.capture(e);
      log.error('Failed to submit support ticket', e);
      toast.show({ id: SUPPORT_FAILED_TOAST, text: SUPPORT_TEXTS.failed });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onClose={close}>
      {sent ? (
        <div className="support-form">
          <h2>{SUPPORT_TEXTS.sentTitle}</h2>
          <p>{SUPPORT_TEXTS.sentBody}</p>
          <button onClick={close}>Close</button>
        </div>
      ) : (
        <form className="support-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
          <h2>{SUPPORT_TEXTS.title}</h2>
          <label>
            {SUPPORT_TEXTS.issueType}
            <select required value={chosen} onChange={(e) => setChosen(e.target.value)}>
              <option value="" disabled>{SUPPORT_TEXTS.issueTypePlaceholder}</option>
              {types.options.map((o) => <option key={o.value} value={o.value}>{o.label || o.value}</option>)}
            </select>
          </label>
          <label>
            {SUPPORT_TEXTS.description}
            <textarea required rows={4} className={invalid ? 'invalid' : undefined} aria-invalid={invalid}
                      placeholder={SUPPORT_TEXTS.descriptionPlaceholder} value={description}
                      onChange={(e) => type(e.target.value)} />
          </label>
          <p className={invalid ? 'counter error' : 'counter'}>{SUPPORT_TEXTS.counter(length)}</p>
          <label className="check">
            <input type="checkbox" checked={followUp} onChange={(e) => setFollowUp(e.target.checked)} />
            {SUPPORT_TEXTS.followUp}
          </label>
          <p className="note">{SUPPORT_TEXTS.followUpNote}</p>
          <p className="note">{SUPPORT_TEXTS.logsNote}</p>
          <div className="dialog-actions">
            <button type="button" onClick={close}>{SUPPORT_TEXTS.cancel}</button>
            <button type="submit" disabled={!valid || busy} aria-busy={busy}>{SUPPORT_TEXTS.submit}</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}
