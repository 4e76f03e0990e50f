// The modals of a starting recording: the permissions it needs and the consent reminder.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { Dialog } from '../components/Dialog';
import { errorText, invoke } from '../lib/bridge';
import { log } from '../lib/logger';
import { grantedFrom, readPermissionAnswers, usePermissionRequest, type PermissionAnswers,
         type PermissionKind } from '../lib/permissions';
import { settingsCache } from '../lib/settings';
import { stage } from '../lib/stage';
import { analytics } from '../lib/telemetry';
import { format } from '../lib/format';
import { lookUpConsentLocation, type ConsentLocation } from './consent';
import { EngineContext } from './engine';
import { useRecordingFlow } from './model';

export function RecordingModals() {
  const { state, orchestrated, flowId } = useRecordingFlow();
  const [location, setLocation] = useState<ConsentLocation>(null);
  // The location is looked up as the legacy flow creates its session, with the reminder
  // on (a session created at once may show the reminder before a render saw the creation).
  const lookUp = !orchestrated && (state.step === 'CREATE_DESKTOP_SESSION' || state.step === 'DISCLOSURE_REMINDER');
  useEffect(() => {
    if (!lookUp) return;
    let alive = true;
    settingsCache.get().then((s) => s?.show_recording_consent_modal !== false, () => true).then(async (on) => {
      if (!on) return;
      const found = await lookUpConsentLocation();
      if (alive) setLocation(found);
    }).catch((e) => log.warn('Failed to look up the consent location', e));
    return () => { alive = false; };
  }, [lookUp, flowId]);
  return (
    <>
      {state.step === 'REQUEST_PERMISSIONS' && <PermissionsModal />}
      {!orchestrated && state.step === 'DISCLOSURE_REMINDER' && <ConsentReminderModal location={location} sessionId={state.sessionId} />}
    </>
  );
}

const ROWS: { kind: PermissionKind; title: string; text: string }[] = [
  { kind: 'microphone', title: 'Microphone', text: 'Record your voice and commentary during the session' },
  { kind: 'system_audio', title: 'System Audio', text: 'Capture application sounds and system audio' },
];

function PermissionRow({ kind, title, text, granted, onAnswers }: {
  kind: PermissionKind; title: string; text: string; granted: boolean; onAnswers: (a: PermissionAnswers) => void;
}) {
  const request = usePermissionRequest(kind, granted, onAnswers);
  return (
    <div className="permission-row" data-permission={kind}>
      <div>
        <strong>{title}</strong>
        <p>{text}</p>
        {request.error && <p className="error" role="alert">{request.error}</p>}
      </div>
      <button disabled={request.state === 'granted' || request.state === 'requesting'} aria-busy={request.state === 'requesting'}
              onClick={() => void request.request()}>{request.buttonLabel}</button>
    </div>
  );
}

export function PermissionsModal() {
  const engine = useContext(EngineContext);
  const [answers, setAnswers] = useState<PermissionAnswers | null>(null);
  const tracked = useRef(false);
  const onAnswers = useCallback((a: PermissionAnswers) => {
    setAnswers(a);
    engine?.permissionAnswers(a);
  }, [engine]);
  useEffect(() => {
    let alive = true;
    readPermissionAnswers().then((a) => { if (alive) onAnswers(a); })
      .catch((e) => log.error('desktop: failed to read permissions: ' + errorText(e)));
    return () => { alive = false; };
  }, [onAnswers]);
  const granted = answers ? grantedFrom(answers) : null;
  const missing: string[] = granted ? [...(granted.microphone ? [] : ['microphone']),
                                       ...(granted.systemAudio ? [] : ['system_audio'])] : [];
  useEffect(() => {
    if (!granted || tracked.current) return;
    tracked.current = true;
    for (const permissionType of missing) void analytics.track('permission_modal_shown', { permissionType, trigger: 'record_button' });
  });
  const cancel = () => {
    void analytics.track('desktop_sys_permissions_modal_canceled');
    for (const permissionType of missing) void analytics.track('permission_modal_abandoned', { permissionType });
    void engine?.permissionsCancelled();
  };
  return (
    <Dialog open onClose={cancel}>
      <div className="recording-modal permissions-modal" aria-labelledby="permissions-title">
        <h2 id="permissions-title">Recording Permissions Required</h2>
        <p>To record, Tolvex needs access to your microphone and system audio. We'll only ask for this once.</p>
        {ROWS.map((row) => (
          <PermissionRow key={row.kind} {...row} onAnswers={onAnswers}
                         granted={granted ? (row.kind === 'microphone' ? granted.microphone : granted.systemAudio) : false} />
        ))}
        <div className="dialog-actions">
          <button onClick={cancel}>Cancel</button>
          <button className="primary" disabled={!granted || missing.length > 0}
                  onClick={() => void engine?.permissionsDone()}>Start Recording</button>
        </div>
      </div>
    </Dialog>
  );
}

// The service's opt-out page for a session.
export function optOutUrl(sessionId: string | null): string {
  return stage().webAppOrigin.replace(/\/+$/, '') + '/opt-out/' + encodeURIComponent(sessionId ?? '');
}

const REMINDER_TOOLTIP = 'Recommended to help ensure you disclose before every recording. You can update this preference anytime in App Settings.';

function openLink(url: string): void {
  invoke('plugin:opener|open_url', { url }).catch((e) => log.error('Failed to open link: ' + errorText(e)));
}

export function ConsentReminderModal({ location, sessionId }: { location: ConsentLocation; sessionId: string | null }) {
  const engine = useContext(EngineContext);
  const [copied, setCopied] = useState(false);
  const [remind, setRemind] = useState(true);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_000);
    return () => clearTimeout(timer);
  }, [copied]);
  const privacyUrl = stage().privacyUrl;
  const disclosure = `I’m using Tolvex to record and take notes for this meeting. If you prefer not to be recorded, you can opt out here: ${optOutUrl(sessionId)}. For more information, see ${privacyUrl}.`;
  const lead = location
    ? format('Make sure you get consent from all participants, even those who join later. It looks like you’re in an all-party consent {0} which means this is required by law.', [location])
    : 'Make sure you get consent from all participants, even those who join later. In some places, consent is required by law.';
  const cancel = () => {
    void analytics.track('desktop_disclosure_modal_canceled');
    engine?.consentCancelled();
  };
  const copy = () => {
    Promise.resolve().then(() => navigator.clipboard.writeText(disclosure))
      .catch((e) => log.warn('Failed to copy the disclosure', e));
    setCopied(true);
  };
  const toggle = (checked: boolean) => {
    setRemind(checked);
    if (!checked) void analytics.track('desktop_disclosure_modal_reminder_toggle_unchecked');
    settingsCache.set('show_recording_consent_modal', checked)
      .catch((e) => log.error('Failed to save the consent reminder setting: ' + errorText(e)));
  };
  return (
    <Dialog open onClose={cancel}>
      <div className="recording-modal consent-modal" aria-labelledby="consent-title">
        <h2 id="consent-title">Recording Consent Reminder</h2>
        <p className="consent-lead">{lead}{' '}
          <a href={privacyUrl} onClick={(e) => { e.preventDefault(); openLink(privacyUrl); }}>Learn more</a>
        </p>
        <p>Here's a disclosure you can share in chat:</p>
        <blockquote className="disclosure" data-contextmenu="true">{disclosure}</blockquote>
        <button onClick={copy}>{copied ? 'Copied!' : 'Copy'}</button>
        <label title={REMINDER_TOOLTIP}>
          <input type="checkbox" checked={remind} onChange={(e) => toggle(e.target.checked)} />
          Always remind me before recording
        </label>
        <div className="dialog-actions">
          <button onClick={cancel}>Cancel</button>
          <button className="primary" onClick={() => void engine?.consentConfirmed()}>Start Recording</button>
        </div>
      </div>
    </Dialog>
  );
}
