import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from 'react';
import { BrowserRouter, Navigate, Outlet, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { invoke, listen } from './lib/bridge';
import { auth } from './lib/auth';
import { log } from './lib/logger';
import { analytics } from './lib/telemetry';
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

// The main window: start-up check, offline page, sign-in gate and the layout.
export function DesktopRouter() {
  const state = useAuth();
  const [online, setOnline] = useState<boolean | null>(null);
  const navigate = useNavigate();
  useEffect(() => {
    let alive = true;
    // The full-window offline page is the start-up check's only: once the app has
    // proceeded, going offline leaves the layout (and a running recording) in place.
    const un = listen<boolean>('online-status-changed', (e) => { if (e.payload === true) setOnline(true); });
    const home = listen('navigate-to-home', () => navigate('/home'));
    const page = listen<{ pageRoute: string }>('open-desktop-page', (e) => navigate(e.payload.pageRoute));
    Promise.all([invoke<boolean>('cmd_is_user_context_present').catch(() => false),
                 invoke<boolean>('cmd_check_connectivity')])
      .then(([, connected]) => { if (alive) setOnline((o) => o ?? connected !== false); })
      .catch((e) => { log.error('Connectivity check failed', e); if (alive) setOnline((o) => o ?? true); });
    return () => { alive = false; for (const p of [un, home, page]) void p.then((f) => f()).catch(() => {}); };
  }, [navigate]);
  if (online === false) return <OfflinePage />;
  if (online === null || !auth.loaded) return <div className="spinner" aria-busy="true" />;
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
        <Route path="/calendar" element={<Placeholder name="Calendar" />} />
        <Route path="/reports" element={<Placeholder name="Reports" />} />
        <Route path="/report/:sessionId" element={<ReportPlaceholder />} />
        <Route path="/folders" element={<Placeholder name="Folders" />} />
        <Route path="/folder/:folderId" element={<Placeholder name="Folder" />} />
        <Route path="/dashboard/offline" element={<DashboardOffline />} />
        <Route path="/dashboard/:sessionId/*" element={<LiveDashboardPage />} />
        <Route path="*" element={<Navigate to="/home" replace />} />
      </Route>
    </Routes>
  );
}

function MainLayout() {
  useShowToolbarMirror();
  const user = useAuth().current_user;
  const { settings } = useAppSettings();
  const [open, setOpen] = useState(() => localStorage.getItem('isSidebarOpen') !== 'false');
  const location = useLocation();
  const navigate = useNavigate();
  useLastRouteRestore();
  const toggle = () => {
    setOpen(!open);
    localStorage.setItem('isSidebarOpen', String(!open));
    void analytics.track('desktop_toggle_side_panel_visibility', { open: !open });
  };
  const drag = (e: React.MouseEvent) => {
    if (e.button === 0 && e.clientY < 69 && e.target === e.currentTarget) {
      invoke('plugin:window|start_dragging', { label: 'main' }).catch(() => {});
    }
  };
  return (
    <RecordingFlowProvider>
    <div className="layout">
      <header style={{ height: 69 }} onMouseDown={drag} data-path={location.pathname}>
        <button aria-label="Toggle navigation" onClick={toggle}>☰</button>
        <button aria-label="Back" onClick={() => navigate(-1)}>‹</button>
        <div className="record-control-slot"><RecordControls /></div>
        <Suspense fallback={null}><HeaderMenus user={user} settings={settings} onReportIssue={openSupportForm} /></Suspense>
      </header>
      <SettingsHost />
      {open && <nav className="sidebar"><Placeholder name="Recent reports" /></nav>}
      <main className="content"><Outlet /></main>
      <aside className="assistant"><Placeholder name="Assistant" /></aside>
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
