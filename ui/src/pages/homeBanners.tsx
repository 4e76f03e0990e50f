import { useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { invoke } from '../lib/bridge';
import { getJson } from '../lib/http';
import { log } from '../lib/logger';
import { analytics } from '../lib/telemetry';
import { readUserValue, writeUserValue } from '../lib/userStorage';
import { Dialog } from '../components/Dialog';

export const AX_BANNER_HIDE_MS = 24 * 3_600_000;
interface AxBannerState { dismissed?: boolean; closedAt?: number }

// Speaker names need the accessibility permission: offered while it is not
// given, hidden for a day after the banner is closed; granting it takes a restart.
export function SpeakerNamesBanner({ userId, now = Date.now }: { userId: string | number; now?: () => number }) {
  const [granted, setGranted] = useState<boolean | null>(null);
  const [closed, setClosed] = useState(() => {
    const s = readUserValue<AxBannerState>('axPermissionsBannerState', userId);
    return s?.dismissed === true && typeof s.closedAt === 'number' && now() - s.closedAt < AX_BANNER_HIDE_MS;
  });
  const [restart, setRestart] = useState(false);
  useEffect(() => {
    invoke<boolean>('cmd_get_ax_permissions_state')
      .then((v) => setGranted(v !== false))
      .catch((e) => { log.warn('Failed to read the accessibility permission', e); setGranted(true); });
  }, []);
  const shown = granted === false && !closed;
  useEffect(() => { if (shown) void analytics.track('ax_permissions_banner_shown'); }, [shown]);
  const enable = async () => {
    void analytics.track('ax_permissions_banner_enable_clicked');
    try {
      await invoke('cmd_request_ax_permissions');
      setRestart(true);
      void analytics.track('ax_permissions_restart_modal_shown');
    } catch (e) {
      log.error('Failed to request the accessibility permission', e);
    }
  };
  const close = () => {
    void analytics.track('ax_permissions_banner_close_clicked');
    writeUserValue('axPermissionsBannerState', userId, { dismissed: true, closedAt: now() });
    setClosed(true);
  };
  const later = () => { void analytics.track('ax_permissions_restart_dismissed'); setRestart(false); };
  return (
    <>
      {shown && (
        <div className="speaker-banner" role="region" aria-label="Speaker names">
          <span>See who said what: Tolvex can put each speaker's name in your transcripts.</span>
          <button className="primary" onClick={() => void enable()}>Turn on speaker names</button>
          <button aria-label="Close speaker names banner" onClick={close}>×</button>
        </div>
      )}
      <Dialog open={restart} onClose={later}>
        <h2>Restart Tolvex</h2>
        <p>Tolvex needs to restart to start using speaker names.</p>
        <div className="dialog-actions">
          <button onClick={later}>Later</button>
          <button className="primary" onClick={() => {
            void analytics.track('ax_permissions_restart_clicked');
            invoke('plugin:process|restart').catch((e) => log.error('Failed to restart', e));
          }}>Restart Now</button>
        </div>
      </Dialog>
    </>
  );
}

interface Session { id: string; title?: string | null; end_time?: string | null; start_time?: string | null; state?: string }

export const RECENT_REPORTS = 5;

// The user's latest reports, newest first, each opening its report page.
export function RecentReports() {
  const [sessions, setSessions] = useState<Session[] | null>(null);
  useEffect(() => {
    getJson<Session[] | { results?: Session[] }>('/sessions')
      .then((s) => setSessions(Array.isArray(s) ? s : s.results ?? []))
      .catch((e) => { log.warn('Failed to load recent reports', e); setSessions([]); });
  }, []);
  const at = (s: Session) => Date.parse(s.end_time ?? s.start_time ?? '') || 0;
  const recent = (sessions ?? []).filter((s) => s.state !== 'active').sort((a, b) => at(b) - at(a)).slice(0, RECENT_REPORTS);
  return (
    <section className="recent-reports" aria-label="Recent reports">
      <div className="section-head">
        <h2>Recent reports</h2>
        <Link to="/reports" onClick={() => void analytics.track('desktop_home_view_all_meeting_reports')}>View all</Link>
      </div>
      {sessions === null ? <p>Loading…</p> : recent.length === 0 ? <p className="empty">Your meeting reports will show here.</p> :
        <ul>{recent.map((s) => (
          <li key={s.id}>
            <Link to={`/report/${encodeURIComponent(s.id)}`}
                  onClick={() => void analytics.track('desktop_home_view_meeting_report', { sessionId: s.id })}>
              {s.title || 'Untitled meeting'}
            </Link>
            {at(s) > 0 && <span className="pending-start">{new Date(at(s)).toLocaleString()}</span>}
          </li>))}</ul>}
    </section>
  );
}
