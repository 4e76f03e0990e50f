// "Desktop App Settings": the per-user desktop settings, the recording permissions, the
// analytics switch for GDPR users and the update check.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { Dialog } from '../components/Dialog';
import { auth } from '../lib/auth';
import { invoke } from '../lib/bridge';
import { format } from '../lib/format';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { grantedFrom, readPermissionAnswers, usePermissionRequest, type PermissionKind } from '../lib/permissions';
import { stage } from '../lib/stage';
import { analytics } from '../lib/telemetry';
import { ORCHESTRATOR_GATE } from '../recording/flow';
import { useRecordingFlow } from '../recording/model';
import { useUpdateOffer } from '../updates/offer';
import { settingsDialog } from './open';
import { useAppSettings } from './useAppSettings';
import type { Settings } from '../lib/settings';
import './settings.css';

type Value = boolean | string | string[];

// The dialog is 600 pixels wide and at most 600 high, its padding (styles.css) included.
const DIALOG_SIZE = 600;
const DIALOG_PADDING = 24;

// The value a row shows for an absent key.
export const DEFAULTS: Record<string, Value> = {
  theme: 'system',
  autostart: false,
  show_toolbar: true,
  show_recording_consent_modal: true,
  save_recordings_to_computer: false,
  issue_adding_tolvex_notifications: true,
  report_ready_notifications: true,
  meeting_end_detected_notifications: true,
  meeting_detected_notifications: true,
  meeting_detected_disabled_apps: [],
  join_and_start_meeting_notifications: true,
  join_and_start_meeting_notifications_with_no_attendees: true,
  mixpanel_enabled: false,
};

export const DETECTION_APPS: [string, string][] = [
  ['Zoom', 'zoom'], ['Microsoft Teams', 'teams'], ['Google Chrome', 'chrome'], ['Firefox', 'firefox'],
  ['Microsoft Edge', 'edge'], ['Discord', 'discord'], ['Slack', 'slack'],
];

// The text desktop_setting_changed carries for a value.
export function settingValueText(value: Value): string {
  return Array.isArray(value) ? value.join(',') : typeof value === 'boolean' ? String(value) : value;
}

function valueOf(settings: Settings, key: string): Value {
  const v = settings[key];
  return v === undefined || v === null ? DEFAULTS[key] ?? '' : (v as Value);
}

function Collapse({ open, children }: { open: boolean; children: ReactNode }) {
  return open ? <div className="collapse-in">{children}</div> : null;
}

function Row({ title, description, children, sub = false }: {
  title: string; description?: string; children: ReactNode; sub?: boolean;
}) {
  return (
    <div className={sub ? 'setting-row sub' : 'setting-row'}>
      <div className="setting-text"><strong>{title}</strong>{description && <p>{description}</p>}</div>
      <div className="setting-control">{children}</div>
    </div>
  );
}

function Switch({ label, checked, onChange, disabled = false }: {
  label: string; checked: boolean; onChange?: (on: boolean) => void; disabled?: boolean;
}) {
  return <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled}
                readOnly={!onChange} onChange={(e) => onChange?.(e.target.checked)} />;
}

function PermissionRow({ kind, title, description, granted }: {
  kind: PermissionKind; title: string; description: string; granted: boolean;
}) {
  const request = usePermissionRequest(kind, granted);
  const on = granted || request.state === 'granted';
  const openSettings = () => {
    invoke('cmd_open_permission_settings', { pane: kind }).catch((e) => log.error('Failed to open permission settings', e));
  };
  return (
    <Row title={title} description={description}>
      <Switch label={title} checked={on} disabled />
      {on ? (
        <p>{format('To change this, <0>open system settings</0>.', [(c) => (
          <a href="#" onClick={(e) => { e.preventDefault(); openSettings(); }}>{c}</a>)])}</p>
      ) : (
        <button disabled={request.state === 'requesting'} onClick={() => void request.request()}>
          {request.state === 'failed' ? 'Try Again' : 'Grant Access'}
        </button>
      )}
    </Row>
  );
}

function PermissionRows() {
  const [granted, setGranted] = useState<{ microphone: boolean; systemAudio: boolean } | null>(null);
  useEffect(() => {
    readPermissionAnswers().then((a) => setGranted(grantedFrom(a)))
      .catch((e) => { log.error('Failed to read permissions', e); setGranted({ microphone: false, systemAudio: false }); });
  }, []);
  if (!granted) return null;
  return (
    <>
      <PermissionRow kind="microphone" title="Microphone" description="Transcribe your audio in meetings" granted={granted.microphone} />
      <PermissionRow kind="system_audio" title="System Audio" description="Transcribe others’ audio in meetings" granted={granted.systemAudio} />
    </>
  );
}

function About() {
  const [version, setVersion] = useState('');
  const [result, setResult] = useState<'none' | 'up-to-date' | 'available'>('none');
  const offer = useUpdateOffer();
  const flow = useRecordingFlow();
  const recording = flow.state.step === 'CURRENTLY_RECORDING' || flow.state.step === 'STOPPING_RECORDING';
  useEffect(() => {
    invoke<string>('plugin:app|version').then((v) => setVersion(v)).catch((e) => log.error('Failed to read the version', e));
  }, []);
  const check = async () => {
    void analytics.track('desktop_settings_check_for_updates_clicked');
    const update = await offer.check('settings');
    setResult(update ? 'available' : 'up-to-date');
  };
  const install = async () => {
    void analytics.track('desktop_settings_download_update_clicked');
    await offer.install('settings');
  };
  let button: ReactNode;
  if (result === 'available' || offer.installing) {
    button = (
      <span title={recording ? 'Please stop recording before updating' : undefined}>
        <button disabled={recording || offer.installing} onClick={() => void install()}>
          {offer.installing ? 'Installing Update' : 'Update and Restart'}
        </button>
      </span>
    );
  } else if (result === 'up-to-date' && !offer.error) {
    button = <button disabled>Up to Date</button>;
  } else {
    button = <button disabled={offer.checking} onClick={() => void check()}>{offer.checking ? 'Checking' : 'Check for Updates'}</button>;
  }
  return (
    <section className="settings-section" aria-label="About">
      <h3>About</h3>
      <Row title="App Version"><span>Version</span> <span className="app-version">{version}</span></Row>
      {button}
    </section>
  );
}

export default function SettingsDialog() {
  const { settings, set } = useAppSettings();
  const auth_ = useSyncExternalStore((fn) => auth.subscribe(fn), () => auth.state);
  const gdpr = (auth_.current_user as { gdpr?: boolean } | null | undefined)?.gdpr === true;
  const [devices, setDevices] = useState<{ id: string; name: string }[]>([]);
  useEffect(() => {
    invoke<{ id: string; name: string }[]>('cmd_list_audio_inputs').then((d) => setDevices(Array.isArray(d) ? d : []))
      .catch((e) => log.error('Failed to list audio inputs', e));
  }, []);
  const close = () => settingsDialog.close();
  const change = (key: string, value: Value) => {
    void set(key, value).then((ok) => {
      if (ok) void analytics.track('desktop_setting_changed', { settingKey: key, settingValue: settingValueText(value) });
    });
  };
  const chooseFolder = async () => {
    try {
      const chosen = await invoke<string | string[] | null>('plugin:dialog|open', { options: { directory: true } });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!folder) return;
      if (await set('recording_location', folder)) void analytics.track('desktop_setting_changed', { settingKey: 'recording_location' });
    } catch (e) {
      log.error('Failed to choose a folder', e);
    }
  };
  const webApp = () => {
    invoke('plugin:opener|open_url', { url: stage().webAppOrigin }).catch((e) => log.error('Failed to open the web app', e));
  };
  const s = settings ?? {};
  const v = (key: string) => valueOf(s, key);
  const sw = (key: string, title: string, description?: string, sub = false) => (
    <Row key={key} title={title} description={description} sub={sub}>
      <Switch label={title} checked={v(key) === true} onChange={(on) => change(key, on)} />
    </Row>
  );
  const disabledApps = v('meeting_detected_disabled_apps') as string[];
  return (
    <Dialog open onClose={close}>
      <div className="settings-dialog" style={{ width: DIALOG_SIZE - 2 * DIALOG_PADDING, maxHeight: DIALOG_SIZE - 2 * DIALOG_PADDING, overflowY: 'auto' }} aria-label="Desktop App Settings">
        <header className="settings-header">
          <h2>Desktop App Settings</h2>
          <button aria-label="Close" onClick={close}>×</button>
        </header>
        <p>{format('To view or manage your user settings, please visit the <0>Tolvex web app</0>.', [(c) => (
          <a href="#" onClick={(e) => { e.preventDefault(); webApp(); }}>{c}</a>)])}</p>
        {settings === null ? <div className="spinner" aria-busy="true" /> : (
          <>
            <section className="settings-section" aria-label="App Preferences">
              <h3>App Preferences</h3>
              {stage().flags.darkModeEnabled && (
                <Row title="Theme" description="Choose your preferred theme for the desktop app">
                  <select aria-label="Theme" value={v('theme') as string} onChange={(e) => change('theme', e.target.value)}>
                    <option value="system">System Preference</option>
                    <option value="light">Light</option>
                    <option value="dark">Dark</option>
                  </select>
                </Row>
              )}
              {sw('autostart', 'Automatically Launch Tolvex on Startup', 'When you log in to your computer, Tolvex will automatically open')}
              {sw('show_toolbar', 'Show Active Meeting Toolbar', 'Show the floating toolbar on your desktop')}
              {!gates.check(ORCHESTRATOR_GATE) &&
                sw('show_recording_consent_modal', 'Recording Consent Reminder', 'Show me a consent reminder before every desktop app recording')}
              {sw('save_recordings_to_computer', 'Save Recordings to Computer', 'Save recordings to your computer')}
              <Collapse open={v('save_recordings_to_computer') === true}>
                <Row title="Recording Location" description="Where to save your recordings">
                  <span className="recording-location">{typeof s.recording_location === 'string' ? s.recording_location : ''}</span>
                  <button onClick={() => void chooseFolder()}>Select Directory</button>
                </Row>
              </Collapse>
              <Row title="Default Audio Input" description="The default audio input to use for desktop app recordings">
                <select aria-label="Default Audio Input"
                        value={typeof s.default_audio_input === 'string' && s.default_audio_input ? s.default_audio_input : devices[0]?.id ?? ''}
                        onChange={(e) => change('default_audio_input', e.target.value)}>
                  {devices.map((d) => <option key={d.id} value={d.id}>{d.name}</option>)}
                </select>
              </Row>
            </section>
            {gates.check('desktop_ax_diarization') && (
              <>
                <hr />
                <section className="settings-section" aria-label="Recording & Transcription">
                  <h3>Recording &amp; Transcription</h3>
                  <PermissionRows />
                </section>
              </>
            )}
            <hr />
            <section className="settings-section" aria-label="Notifications">
              <h3>Notifications</h3>
              {sw('issue_adding_tolvex_notifications', 'Recording Issues', 'Alert me when Tolvex has trouble joining a meeting or recording')}
              {sw('report_ready_notifications', 'Report Ready', 'Notify me when a report is ready')}
              {gates.check('desktop_auto_stop_on_mic_detach') &&
                sw('meeting_end_detected_notifications', 'Meeting End Detected', 'Remind me to stop recording when my meeting ends')}
              {sw('meeting_detected_notifications', 'Auto-Detect Meetings',
                  "Notify me when I'm in a meeting and not recording it with Tolvex. This setting can be disabled per-app")}
              <Collapse open={v('meeting_detected_notifications') === true}>
                <Row title="Don't notify me in these apps:" sub>
                  <select multiple aria-label="Select an app" value={disabledApps}
                          onChange={(e) => change('meeting_detected_disabled_apps', Array.from(e.target.selectedOptions, (o) => o.value))}>
                    {DETECTION_APPS.map(([label, id]) => <option key={id} value={id}>{label}</option>)}
                  </select>
                </Row>
              </Collapse>
              {sw('join_and_start_meeting_notifications', 'Join And Start Recording', 'Prompt me 1 minute before meetings start to join')}
              <Collapse open={v('join_and_start_meeting_notifications') === true}>
                {sw('join_and_start_meeting_notifications_with_no_attendees',
                    'Include solo events, like focus time, lunch, and other events with no other attendees', undefined, true)}
              </Collapse>
            </section>
            {gdpr && (
              <>
                <hr />
                <section className="settings-section" aria-label="Privacy">
                  <h3>Privacy</h3>
                  <Row title="Product Analytics"
                       description="Allow Tolvex to collect data in Mixpanel about how you use Tolvex. This helps us fix issues and improve the product.">
                    <Switch label="Product Analytics" checked={v('mixpanel_enabled') === true}
                            onChange={(on) => { analytics.setCollecting(on); void set('mixpanel_enabled', on); }} />
                  </Row>
                </section>
              </>
            )}
            <hr />
            <About />
          </>
        )}
      </div>
    </Dialog>
  );
}
