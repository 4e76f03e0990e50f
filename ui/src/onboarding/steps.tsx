// The four onboarding steps. Each reports how the user leaves it through `onNext`.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../lib/bridge';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { grantedFrom, readPermissionAnswers, usePermissionRequest, type PermissionAnswers,
         type PermissionKind } from '../lib/permissions';
import { settingsCache } from '../lib/settings';
import { analytics } from '../lib/telemetry';
import { toast } from '../components/Toasts';
import { calendarBlocked, hasCalendar, REORDER_ARM, type Arm, type Integration } from './model';
import './onboarding.css';
import { calendarChoices, openConnect, providerName } from './connect';

export type Leave = (status: 'complete' | 'skipped') => void;

// ---- permissions

const PERMISSION_ROWS: { kind: PermissionKind; title: string; text: string; event: string }[] = [
  { kind: 'microphone', title: 'Microphone', text: 'Record your voice and commentary during meetings.',
    event: 'desktop_onboarding_request_microphone_permission' },
  { kind: 'system_audio', title: 'System Audio', text: 'Capture application sounds and meeting audio.',
    event: 'desktop_onboarding_request_system_audio_permission' },
];

function PermissionRow({ row, granted, allowWord, onAnswers }: {
  row: (typeof PERMISSION_ROWS)[number]; granted: boolean; allowWord: string;
  onAnswers: (a: PermissionAnswers) => void;
}) {
  const request = usePermissionRequest(row.kind, granted, onAnswers);
  const label = request.buttonLabel === 'Grant Access' ? allowWord : request.buttonLabel;
  const ask = async () => {
    void analytics.track(row.event);
    const ok = await request.request();
    if (!ok) log.error(`Failed to request ${row.kind} permission`);
  };
  const done = granted || request.state === 'granted';
  return (
    <div className="permission-row" data-permission={row.kind}>
      <div><strong>{row.title}</strong><p>{row.text}</p></div>
      <button disabled={done || request.state === 'requesting'} onClick={() => void ask()}>{done ? 'Granted' : label}</button>
    </div>
  );
}

export function PermissionsStep({ onNext }: { onNext: Leave }) {
  const [granted, setGranted] = useState<{ microphone: boolean; systemAudio: boolean } | null>(null);
  const bothAtStart = useRef<boolean | null>(null);
  const announced = useRef(false);
  const allowWord = gates.inExperiment('desktop_experiment_allow_vs_grant_access') ? 'Allow' : 'Grant Access';
  useEffect(() => {
    readPermissionAnswers().then((answers) => {
      const g = grantedFrom(answers);
      bothAtStart.current = g.microphone && g.systemAudio;
      if (!g.microphone) void analytics.track('permission_modal_shown', { permissionType: 'microphone', trigger: 'onboarding' });
      if (!g.systemAudio) void analytics.track('permission_modal_shown', { permissionType: 'system_audio', trigger: 'onboarding' });
      setGranted(g);
    }).catch((e) => { log.error('Failed to read permissions', e); bothAtStart.current = false; setGranted({ microphone: false, systemAudio: false }); });
  }, []);
  const onAnswers = (a: PermissionAnswers) => setGranted((g) => {
    const fresh = grantedFrom(a);
    return { microphone: (g?.microphone ?? false) || fresh.microphone, systemAudio: (g?.systemAudio ?? false) || fresh.systemAudio };
  });
  const both = granted !== null && granted.microphone && granted.systemAudio;
  useEffect(() => {
    if (both && bothAtStart.current === false && !announced.current) {
      announced.current = true;
      void analytics.track('desktop_recording_permissions_granted');
      void gates.logEvent('desktop_recording_permissions_granted');
    }
  }, [both]);
  if (granted === null) return <div className="spinner" aria-busy="true" />;
  return (
    <section className="onboarding-step" data-step="audioPermissions">
      <h1>Set up recording permissions</h1>
      <p>Tolvex needs access to your microphone and system audio to capture your meetings.</p>
      {PERMISSION_ROWS.map((row) => (
        <PermissionRow key={row.kind} row={row} allowWord={allowWord} onAnswers={onAnswers}
                       granted={row.kind === 'microphone' ? granted.microphone : granted.systemAudio} />
      ))}
      {both && bothAtStart.current === false && <p>You're all set. Continue to finish onboarding.</p>}
      <button className="primary" disabled={!both} onClick={() => onNext('complete')}>Continue</button>
    </section>
  );
}

// ---- analytics consent

export function AnalyticsStep({ gdpr, onNext }: { gdpr: boolean; onNext: Leave }) {
  const [optIn, setOptIn] = useState(false);
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (!gdpr) { onNext('skipped'); return; }
    analytics.setCollecting(false);
    settingsCache.get().then((s) => {
      if (s.mixpanel_enabled === true) return settingsCache.set('mixpanel_enabled', false);
    }).catch((e) => log.error('Failed to turn analytics off', e));
  }, [gdpr, onNext]);
  if (!gdpr) return null;
  const change = (on: boolean) => {
    setOptIn(on);
    settingsCache.set('mixpanel_enabled', on)
      .then(() => analytics.setCollecting(on))
      .catch((e) => { log.error('Failed to set analytics opt-in', e); setOptIn(!on); });
  };
  return (
    <section className="onboarding-step" data-step="analyticsOptIn">
      <h1>Help Improve Tolvex</h1>
      <p>Choose what data you share with us. Your input helps us improve the features and reliability you rely on every day.</p>
      <h2>Make Tolvex work better for you</h2>
      <label>
        <input type="checkbox" checked={optIn} onChange={(e) => change(e.target.checked)} />
        Yes, use my usage data to help improve Tolvex.
      </label>
      <p>We use Mixpanel to collect data about how you use Tolvex. This helps us fix issues and improve the product. You can change this anytime in Settings.</p>
      <button className="primary" onClick={() => onNext('complete')}>Continue</button>
      <button onClick={() => onNext('skipped')}>I'll do this later</button>
    </section>
  );
}

// ---- calendar and integrations

// Follows the integration deep link while a connection is pending.
function useCallbacks(pending: string | null, handled: (id: string) => void, failed: (id: string) => void) {
  const latest = useRef({ pending, handled, failed });
  latest.current = { pending, handled, failed };
  useEffect(() => {
    const ok = listen('integration-callback-handled', () => {
      const { pending: id, handled: fn } = latest.current;
      if (id) fn(id);
    });
    const bad = listen('integration-callback-error', () => {
      const { pending: id, failed: fn } = latest.current;
      if (id) fn(id);
    });
    return () => { for (const p of [ok, bad]) void p.then((f) => f()).catch(() => {}); };
  }, []);
}

const BLOCK_TEXT: Record<string, string> = {
  admin_consent: "Your organization's admin needs to approve this calendar connection.",
  unknown_tenant: 'Your organization could not be found. Please contact your admin.',
};

export function CalendarStep({ arm, integrations, refresh, onNext }: {
  arm: Arm; integrations: Integration[]; refresh: () => Promise<Integration[]>; onNext: Leave;
}) {
  const [pending, setPending] = useState<string | null>(null);
  const [blocked, setBlocked] = useState<string | null>(null);
  useCallbacks(pending, (id) => {
    setPending(null);
    void analytics.track('desktop_integration_callback_success', { providerId: id });
    refresh().then((list) => {
      const reason = list.find((i) => i.id === id)?.admin_block_reason ?? null;
      if (id.includes('microsoft') && reason) {
        setBlocked(reason);
        void analytics.track('desktop_calendar_admin_blocked', { blockReason: reason });
      } else {
        void analytics.track('desktop_calendar_connected', { providerId: id });
      }
    }).catch((e) => log.error('Failed to read integrations', e));
  }, () => {
    setPending(null);
    void analytics.track('desktop_integration_callback_error');
    toast.show({ id: 'calendar-connect-error', text: 'Could not connect your calendar. Please try again.' });
  });
  const connected = hasCalendar(integrations);
  const isBlocked = blocked !== null || calendarBlocked(integrations);
  const restricted = !connected && arm === REORDER_ARM && !gates.check('desktop_calendar_step_skip_btn_enabled_override') && !isBlocked;
  const choose = (id: string) => {
    setPending(id);
    openConnect(id).catch((e) => log.error('Failed to open the calendar connection', e));
  };
  return (
    <section className="onboarding-step" data-step="calendar">
      <h1>Which calendar do you want to connect?</h1>
      <div className="providers">
        {calendarChoices(integrations).map((i) => (
          <button key={i.id} data-provider={i.id} onClick={() => choose(i.id)}>
            {providerName(i.id)}{i.connected ? ' (Connected)' : ''}
          </button>
        ))}
      </div>
      {blocked && <div role="alert">{BLOCK_TEXT[blocked] ?? BLOCK_TEXT.admin_consent}</div>}
      <button className="primary" disabled={restricted} onClick={() => onNext('complete')}>Continue</button>
      {restricted && <p className="hint">Connect a calendar to continue.</p>}
      {!restricted && !connected && <button onClick={() => onNext('skipped')}>I'll do this later</button>}
    </section>
  );
}

export function IntegrationsStep({ integrations, refresh, onNext }: {
  integrations: Integration[]; refresh: () => Promise<Integration[]>; onNext: Leave;
}) {
  const [pending, setPending] = useState<string | null>(null);
  useCallbacks(pending, (id) => {
    setPending(null);
    void analytics.track('desktop_onboarding_success_connect_integration', { providerId: id });
    refresh().catch((e) => log.error('Failed to read integrations', e));
  }, () => {
    setPending(null);
    toast.show({ id: 'integration-connect-error', text: 'Could not connect this integration. Please try again.' });
  });
  const connect = (id: string) => {
    void analytics.track('desktop_onboarding_initiate_integration_connect', { providerId: id });
    setPending(id);
    openConnect(id).catch((e) => log.error('Failed to open the integration connection', e));
  };
  return (
    <section className="onboarding-step" data-step="integrations">
      <h1>Supercharge Your Workflow</h1>
      <div className="integration-cards">
        {integrations.filter((i) => i.kind === 'other').map((i) => (
          <div key={i.id} className="integration-card" data-provider={i.id}>
            <strong>{providerName(i.id)}</strong>
            {i.connected ? <span>Connected</span> :
              <button onClick={() => connect(i.id)}>{pending === i.id ? `Continue with ${providerName(i.id)}` : 'Connect'}</button>}
          </div>
        ))}
      </div>
      <button className="primary" onClick={() => onNext('complete')}>Continue</button>
      <button onClick={() => { void analytics.track('desktop_onboarding_skip_integration_connect'); onNext('skipped'); }}>
        I'll do this later
      </button>
    </section>
  );
}
