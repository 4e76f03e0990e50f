// The add menu in the main window's header: send the assistant to a live meeting, or
// upload a recording in the web application.
import { useState } from 'react';
import { Dialog } from '../components/Dialog';
import { toast } from '../components/Toasts';
import { errorText, invoke } from '../lib/bridge';
import { format } from '../lib/format';
import { nativeFetch } from '../lib/http';
import { log } from '../lib/logger';
import { stage } from '../lib/stage';
import { analytics } from '../lib/telemetry';

export function isHttpsUrl(text: string): boolean {
  try {
    const url = new URL(text.trim());
    return url.protocol === 'https:' && url.hostname !== '';
  } catch {
    return false;
  }
}

function AddToLiveMeeting({ onClose }: { onClose: () => void }) {
  const [url, setUrl] = useState('');
  const [error, setError] = useState<'invalid' | string | null>(null);
  const [sending, setSending] = useState(false);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!isHttpsUrl(url)) { setError('invalid'); return; }
    setError(null);
    setSending(true);
    try {
      const r = await nativeFetch('/meetings/assistant', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ meeting_url: url.trim() }) });
      if (!r.ok) throw new Error(`Failed to add Tolvex to the meeting: ${r.status}`);
      toast.show({ id: 'added-to-meeting', text: 'Tolvex has been added to your meeting.' });
      onClose();
    } catch (err) {
      log.error('Failed to add Tolvex to the meeting', err);
      setError(errorText(err));
    } finally {
      setSending(false);
    }
  };
  return (
    <form onSubmit={(e) => void submit(e)}>
      <h2>Add to Live Meeting</h2>
      <p>Paste the meeting URL below to add Tolvex to a meeting that is currently in progress.</p>
      <input aria-label="Meeting URL" value={url} onChange={(e) => setUrl(e.target.value)} />
      {error === 'invalid' && <p role="alert">{format('<0>Error:</0> Please input a valid https URL', [(c) => <strong>{c}</strong>])}</p>}
      {error && error !== 'invalid' && <p role="alert">{error}</p>}
      <button type="button" onClick={onClose}>Cancel</button>
      <button type="submit" disabled={sending}>Add to Live Meeting</button>
    </form>
  );
}

export function AddMenu() {
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState(false);
  return (
    <div className="add-menu">
      <button aria-label="Add" aria-expanded={open} onClick={() => setOpen(!open)}>+</button>
      {open && (
        <div role="menu" className="menu">
          <button role="menuitem" onClick={() => {
            setOpen(false);
            void analytics.track('desktop_add_menu_add_to_live_meeting_clicked');
            setDialog(true);
          }}>Add to Live Meeting</button>
          <button role="menuitem" onClick={() => {
            setOpen(false);
            void analytics.track('desktop_add_menu_upload_recording_clicked');
            invoke('plugin:opener|open_url', { url: stage().webAppOrigin.replace(/\/+$/, '') + '/reports' })
              .catch((e) => log.error('Failed to open url', e));
          }}>Upload Recording</button>
        </div>
      )}
      <Dialog open={dialog} onClose={() => setDialog(false)}>
        {dialog && <AddToLiveMeeting onClose={() => setDialog(false)} />}
      </Dialog>
    </div>
  );
}
