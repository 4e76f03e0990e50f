import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from 'react';
import { BrowserRouter, Navigate, NavLink, Outlet, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { invoke, listen } from './lib/bridge';
import { auth } from './lib/auth';
import { log } from './lib/logger';
import { analytics, errorReporter } from './lib/telemetry';
import { readUserValue, writeUserValue } from './lib/userStorage';
import { t } from './lib/format';
import { toast } from './components/Toasts';
import { AskPage } from './pages/Ask';
import { LandingPage } from './pages/Landing';
import { OfflinePage } from './pages/Offline';
import { HomePage } from './pages/Home';
import { Placeholder, ReportPlaceholder } from './pages/Placeholder';
import { Toasts } from './components/Toasts';
import { RecordingFlowProvider } from './recording/flow';
import { RecordControls } from './recording/HeaderControls';
import { ToolbarPage } from './toolbar/ToolbarPage';
import { NotificationRouter } from './notifications/NotificationRouter';
import { DashboardOffline, LiveDashboardPage } from './dashboard/LiveDashboardPage';
import { LayoutUpdates } from './updates/LayoutUpdates';
import { useLastRouteRestore } from './restore/lastRoute';
import { CrashOffer } from './crash/CrashOffer';
import { SupportFormHost } from './support/SupportForm';
import { openSupportForm } from './support/store';
import { useShowToolbarMirror } from './toolbar/useShowToolbarMirror';
import { OnboardingGate } from './onboarding/gate';
import { SettingsHost } from './settings/SettingsHost';
import { useAppSettings } from './settings/useAppSettings';

const OnboardingPage = lazy(() => import('./onboarding/OnboardingPage'));
const HeaderMenus = lazy(() => import('./menus/HeaderMenus'));

function useAuth() {
  return useSyncExternalStore((fn) => auth.subscribe(fn), () => auth.state);
}

// Offline state as the main window knows it: null until the start-up check has answered.
let onlineNow: boolean | null = null;
const onlineListeners = new Set<() => void>();
function setOnlineNow(v: boolean) { if (onlineNow !== v) { onlineNow = v; for (const f of onlineListeners) f(); } }
function useOnline(): boolean | null {
  return useSyncExternalStore((fn) => { onlineListeners.add(fn); return () => { onlineListeners.delete(fn); }; },
                              () => onlineNow);
}

// The start-up check: with a user context the app proceeds at once (offline, the
// layout shows the banner and recording still works); without one, no
// connectivity means the full-window offline page until the connection is back.
function useStartupCheck(): 'checking' | 'offline' | 'proceed' {
  const [phase, setPhase] = useState<'checking' | 'offline' | 'proceed'>('checking');
  const online = useOnline();
  useEffect(() => {
    let alive = true;
    onlineNow = null;
    const un = listen<boolean>('online-status-changed', (e) => setOnlineNow(e.payload === true));
    (async () => {
      const present = await invoke<boolean>('cmd_is_user_context_present');
      if (present === true) {
        if (alive) setPhase('proceed');
        // Only for the banner; its answer never holds the app back.
        invoke<boolean>('cmd_check_connectivity')
          .then((c) => { if (onlineNow === null) setOnlineNow(c !== false); })
          .catch((e) => log.warn('Failed to check connectivity', e));
        return;
      }
      const connected = await invoke<boolean>('cmd_check_connectivity');
      if (onlineNow === null) setOnlineNow(connected !== false);
      if (alive) setPhase(connected === false && onlineNow !== true ? 'offline' : 'proceed');
    })().catch((e) => {
      log.error('Failed to check startup state:', e);
      void errorReporter.capture(e);
      if (alive) setPhase('proceed');
    });
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, []);
  useEffect(() => { if (phase === 'offline' && online === true) setPhase('proceed'); }, [phase, online]);
  return phase;
}

// Tray actions that need the main layout say why nothing happens while onboarding shows.
function useOnboardingHeldActions(onboarding: boolean) {
  useEffect(() => {
    if (!onboarding) return;
    const start = listen('external-start-recording', () =>
      toast.show({ id: 'onboarding-held', text: t('onboarding.held.record') as string }));
    const updates = listen('tray-check-updates', () =>
      toast.show({ id: 'onboarding-held', text: t('onboarding.held.updates') as string }));
    return () => { for (const p of [start, updates]) void p.then((f) => f()).catch(() => {}); };
  }, [onboarding]);
}

// The web application's own paths and the desktop route each one opens; the rest
// of the path, the query and the fragment are kept.
export const WEB_APP_PATHS: [string, string][] = [
  ['/app/calendar', '/calendar'], ['/app/folders', '/folders'], ['/app/folder', '/folder'],
  ['/app/reports', '/reports'], ['/app/meeting-report', '/report'], ['/app/add-tolvex', '/calendar'],
  ['/app/ask', '/ask'], ['/app/search', '/ask'],
];

export function webAppRedirect(pathname: string, search: string, hash: string): string | null {
  for (const [from, to] of WEB_APP_PATHS) {
    if (pathname === from || pathname.startsWith(from + '/')) return to + pathname.slice(from.length) + search + hash;
  }
  return null;
}

function Fallback() {
  const { pathname, search, hash } = useLocation();
  return <Navigate to={webAppRedirect(pathname, search, hash) ?? '/home'} replace />;
}

// The main window: start-up check, offline page, sign-in gate and the layout.
export function DesktopRouter() {
  const state = useAuth();
  const phase = useStartupCheck();
  const navigate = useNavigate();
  const location = useLocation();
  useOnboardingHeldActions(location.pathname.startsWith('/onboarding'));
  useEffect(() => {
    const home = listen('navigate-to-home', () => navigate('/home'));
    const page = listen<{ pageRoute: string }>('open-desktop-page', (e) => navigate(e.payload.pageRoute));
    return () => { for (const p of [home, page]) void p.then((f) => f()).catch(() => {}); };
  }, [navigate]);
  if (phase === 'offline') return <OfflinePage />;
  if (phase === 'checking' || !auth.loaded) return <div className="spinner" aria-busy="true" />;
  return (
    <Routes>
      <Route path="/landing" element={state.is_authenticated ? <Navigate to="/home" replace /> : <LandingPage />} />
      <Route path="/onboarding/*" element={state.is_authenticated
        ? <Suspense fallback={<div className="spinner" aria-busy="true" />}><OnboardingPage /></Suspense>
        : <Navigate to="/landing" replace />} />
      <Route element={state.is_authenticated
        ? <OnboardingGate userId={state.current_user?.id}><MainLayout /></OnboardingGate>
        : <Navigate to="/landing" replace />}>
        <Route path="/home" element={<HomePage user={state.current_user} />} />
        <Route path="/calendar/*" element={<Placeholder name="Calendar" />} />
        <Route path="/reports/*" element={<Placeholder name="Reports" />} />
        <Route path="/report/:sessionId/*" element={<ReportPlaceholder />} />
        <Route path="/folders/*" element={<Placeholder name="Folders" />} />
        <Route path="/folder/:folderId/*" element={<Placeholder name="Folder" />} />
        <Route path="/ask/*" element={<AskPage />} />
        <Route path="/dashboard/offline" element={<DashboardOffline />} />
        <Route path="/dashboard/:sessionId/*" element={<LiveDashboardPage />} />
        <Route path="*" element={<Fallback />} />
      </Route>
    </Routes>
  );
}

// The navigation side bar's entries: route, label and the analytics event of a click.
export const SIDEBAR_ENTRIES: { to: string; label: string; event?: string }[] = [
  { to: '/home', label: 'Home', event: 'desktop_side_panel_open_home' },
  { to: '/reports', label: 'Reports', event: 'desktop_side_panel_open_report' },
  { to: '/calendar', label: 'Calendar', event: 'desktop_side_panel_open_calendar' },
  { to: '/ask/history', label: 'Chat history' },
  { to: '/folders', label: 'Folders', event: 'desktop_side_panel_toggle_folders' },
];

function Sidebar() {
  return (
    <nav className="sidebar" aria-label="Navigation">
      <ul>
        {SIDEBAR_ENTRIES.map((e) => (
          <li key={e.to}>
            <NavLink to={e.to} onClick={() => { if (e.event) void analytics.track(e.event); }}>{e.label}</NavLink>
          </li>
        ))}
      </ul>
    </nav>
  );
}

// Said once per run: without a keyring service the sign-in is not kept for
// the next start.
let keyringNoticeShown = false;
function useKeyringNotice() {
  const unavailable = useAuth().keyring_unavailable === true;
  useEffect(() => {
    if (!unavailable || keyringNoticeShown) return;
    keyringNoticeShown = true;
    toast.show({ id: 'keyring-unavailable', text: t('auth.keyringUnavailable') as string });
  }, [unavailable]);
}

function MainLayout() {
  useShowToolbarMirror();
  useKeyringNotice();
  const user = useAuth().current_user;
  const { settings } = useAppSettings();
  const online = useOnline();
  const [open, setOpen] = useState(() => readUserValue<boolean>('isSidebarOpen', user?.id) !== false);
  const location = useLocation();
  const navigate = useNavigate();
  useLastRouteRestore();
  const toggle = () => {
    setOpen(!open);
    writeUserValue('isSidebarOpen', user?.id, !open);
    void analytics.track('desktop_toggle_side_panel_visibility', { visible: !open });
  };
  const drag = (e: React.MouseEvent) => {
    if (e.button === 0 && e.clientY < 69 && e.target === e.currentTarget) {
      invoke('plugin:window|start_dragging', { label: 'main' }).catch(() => {});
    }
  };
  return (
    <RecordingFlowProvider>
    <div className={'layout' + (open ? ' sidebar-open' : '')}>
      <header style={{ height: 69 }} onMouseDown={drag} data-path={location.pathname}>
        <button aria-label="Toggle navigation" aria-expanded={open} onClick={toggle}>☰</button>
        <button aria-label="Back" onClick={() => navigate(-1)}>‹</button>
        <div className="record-control-slot"><RecordControls /></div>
        <Suspense fallback={null}><HeaderMenus user={user} settings={settings} onReportIssue={openSupportForm} /></Suspense>
      </header>
      {online === false && <div className="offline-banner" role="status">{t('offline.banner')}</div>}
      <SettingsHost />
      {open && <Sidebar />}
      <main className="content"><Outlet /></main>
      <aside className="assistant" aria-label="Assistant"><Placeholder name="Assistant" /></aside>
      <LayoutUpdates />
      <CrashOffer />
      <SupportFormHost />
    </div>
    </RecordingFlowProvider>
  );
}

export function App({ label }: { label: string }) {
  return (
    <BrowserRouter>
      {label.startsWith('notification') ? <NotificationRouter /> :
        label === 'toolbar' ? <ToolbarPage /> : <DesktopRouter />}
      <Toasts />
    </BrowserRouter>
  );
}
