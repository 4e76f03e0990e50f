// The notification window's page: follows the native routing below
// "/notifications" and renders one notification card at a time.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { emit, invoke, listen } from '../lib/bridge';
import { log } from '../lib/logger';
import { ReportingBoundary } from '../components/ReportingBoundary';
import { IssueAddingPage, JoinAndStartPage, MeetingDetectedPage, RecordingReminderPage, ReportReadyPage,
         UnknownPage } from './pages';
import './notifications.css';

const IDLE = '/notifications/idle';

function IdlePage({ onMounted }: { onMounted: () => void }) {
  useEffect(() => { onMounted(); }, [onMounted]);
  return <div className="notification-idle" />;
}

function Router() {
  // The navigate function changes with the location; the listener and the
  // idle page's notice are set up once and reach the current one.
  const navigateNow = useNavigate();
  const navigateRef = useRef(navigateNow);
  navigateRef.current = navigateNow;
  const location = useLocation();
  const mounted = useRef(false);
  const pending = useRef<string | null>(null);
  const [idleKey, setIdleKey] = useState(0);

  useEffect(() => {
    const root = document.getElementById('root');
    const previous = [document.body.style.minHeight, root?.style.minHeight ?? ''];
    document.body.style.minHeight = '0';
    if (root) root.style.minHeight = '0';
    return () => {
      document.body.style.minHeight = previous[0];
      if (root) root.style.minHeight = previous[1];
    };
  }, []);

  useEffect(() => {
    let alive = true;
    const navigate = (path: string, options: { replace: boolean }) => navigateRef.current(path, options);
    const un = listen<{ path: string }>('set_notification_route', (e) => {
      if (!alive) return;
      const path = e.payload?.path;
      if (typeof path !== 'string') return;
      if (path === IDLE) {
        mounted.current = false;
        pending.current = null;
        setIdleKey((k) => k + 1);
        navigate(IDLE, { replace: true });
      } else if (mounted.current) {
        navigate(path, { replace: true });
      } else {
        pending.current = path;
      }
    });
    un.then(() => emit('notification_router_ready')).catch(() => log.error('Failed to setup route listener'));
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, []);

  const idleMounted = useCallback(() => {
    mounted.current = true;
    const path = pending.current;
    pending.current = null;
    if (path) navigateRef.current(path, { replace: true });
  }, []);

  if (!location.pathname.startsWith('/notifications')) return <Navigate to={IDLE} replace />;
  return (
    <Routes>
      <Route path="/notifications/idle" element={<IdlePage key={idleKey} onMounted={idleMounted} />} />
      <Route path="/notifications/issue-adding-tolvex" element={<IssueAddingPage />} />
      <Route path="/notifications/meeting-detected" element={<MeetingDetectedPage />} />
      <Route path="/notifications/join-and-start-meeting" element={<JoinAndStartPage />} />
      <Route path="/notifications/recording-reminder" element={<RecordingReminderPage />} />
      <Route path="/notifications/report-ready" element={<ReportReadyPage />} />
      <Route path="/notifications/*" element={<UnknownPage />} />
    </Routes>
  );
}

export function NotificationRouter() {
  return (
    <ReportingBoundary message="NotificationErrorBoundary caught an error" fingerprint="notification-error-boundary"
                       onError={() => { invoke('dismiss_notification', { source: 'notification error boundary' }).catch(() => {}); }}>
      <Router />
    </ReportingBoundary>
  );
}
