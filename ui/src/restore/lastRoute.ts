// The main window's last page, kept so that a restart into a new version (a forced
// update) opens where the user was. The live dashboard is never kept: it only makes
// sense while its recording runs.
import { useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { invoke } from '../lib/bridge';
import { log } from '../lib/logger';

export const LAST_ROUTE_KEY = 'desktopLastRoute';

function isDashboard(path: string): boolean {
  return path.startsWith('/dashboard');
}

// Stores the path and query of every route change, or forgets them on a dashboard route.
export function rememberRoute(pathname: string, search: string): void {
  try {
    if (isDashboard(pathname)) localStorage.removeItem(LAST_ROUTE_KEY);
    else localStorage.setItem(LAST_ROUTE_KEY, pathname + search);
  } catch {
    // Storage is a convenience here.
  }
}

function storedRoute(): string | null {
  try { return localStorage.getItem(LAST_ROUTE_KEY); } catch { return null; }
}

// For the main layout: when it mounts, a pending forced-update restore goes back to
// the stored route (replacing the history entry); then every route change is stored.
export function useLastRouteRestore(): void {
  const location = useLocation();
  const navigate = useNavigate();
  // Read before this mount's own route is stored over it.
  const stored = useRef<string | null | undefined>(undefined);
  if (stored.current === undefined) stored.current = storedRoute();
  const here = useRef(location.pathname + location.search);
  here.current = location.pathname + location.search;
  // The navigate function changes with the location; the restore is asked once per mount.
  const go = useRef(navigate);
  go.current = navigate;

  useEffect(() => {
    let alive = true;
    const route = stored.current ?? null;
    invoke<boolean>('cmd_take_forced_update_restore')
      .then((restore) => {
        if (!alive || restore !== true || !route || isDashboard(route) || route === here.current) return;
        go.current(route, { replace: true });
      })
      .catch((e) => log.error('Failed to read the forced update restore', e));
    return () => { alive = false; };
  }, []);

  useEffect(() => { rememberRoute(location.pathname, location.search); }, [location.pathname, location.search]);
}
