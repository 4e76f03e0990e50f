// Quitting while a recording runs: save it and quit, or quit without saving.
import { useEffect, useState } from 'react';
import { Dialog } from '../components/Dialog';
import { errorText, invoke, listen } from '../lib/bridge';
import { format } from '../lib/format';
import { log } from '../lib/logger';
import { useRecordingFlow } from './model';
import { bareFileName } from './names';

const BODY = 'Click <0>Save and Quit</0> to generate a report from this recording, or <1>Quit Without Saving</1> to discard the recording. This cannot be undone.';

export function QuitWhileRecordingDialog() {
  const { state } = useRecordingFlow();
  const [open, setOpen] = useState(false);
  const [name, setName] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // After a failed save the native side stays up: the form comes back with "Force Quit".
  const [failed, setFailed] = useState(false);
  const path = state.recordingFilePath;
  useEffect(() => {
    const un = listen('external-try-quit-while-recording', () => {
      setName(bareFileName(path));
      setSaving(false);
      setError(null);
      setOpen(true);
    });
    return () => { void un.then((f) => f()).catch(() => {}); };
  }, [path]);
  const forceQuit = () => { invoke('cmd_force_quit').catch((e) => log.error('Failed to force quit: ' + errorText(e))); };
  const saveAndQuit = async () => {
    setSaving(true);
    setError(null);
    try {
      await invoke('cmd_try_quit_while_recording', { recordingName: name });
    } catch (e) {
      log.error('Failed to save and quit: ' + errorText(e));
      setError(errorText(e));
      setFailed(true);
      setSaving(false);
    }
  };
  const close = () => { if (!saving) setOpen(false); };
  return (
    <Dialog open={open} onClose={close}>
      <div className="recording-modal quit-dialog" aria-labelledby="quit-title">
        <h2 id="quit-title">You're still recording, are you sure you want to quit?</h2>
        {saving ? (
          <>
            <p role="status">Saving... The app will close when finished</p>
            <div className="dialog-actions"><button onClick={forceQuit}>Force Quit</button></div>
          </>
        ) : (
          <>
            <p>{format(BODY, [(c) => <strong>{c}</strong>, (c) => <strong>{c}</strong>])}</p>
            <label>Recording filename
              <input value={name} placeholder="Enter a filename" onChange={(e) => setName(e.target.value)} />
            </label>
            {error && <p className="error" role="alert">{error}</p>}
            <div className="dialog-actions">
              <button onClick={close}>Cancel</button>
              {failed && <button onClick={forceQuit}>Force Quit</button>}
              <button onClick={forceQuit}>Quit Without Saving</button>
              <button className="primary" onClick={() => void saveAndQuit()}>Save And Quit</button>
            </div>
          </>
        )}
      </div>
    </Dialog>
  );
}
