import { afterEach, describe, expect, it } from 'vitest';
import { act, render, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { LAST_ROUTE_KEY, useLastRouteRestore } from './lastRoute';

afterEach(() => { bridge().reset(); localStorage.clear(); });

let go: (to: string) => void = () => {};
let path = '';
function Layout() {
  useLastRouteRestore();
  const location = useLocation();
  path = location.pathname + location.search;
  go = useNavigate();
  return null;
}
function start(at: string) {
  return render(<MemoryRouter initialEntries={[at]}><Routes><Route path="*" element={<Layout />} /></Routes></MemoryRouter>);
}
const flush = () => act(async () => { for (let i = 0; i < 5; ++i) await Promise.resolve(); });

describe('the restore after a forced update', () => {
  it('goes back to the stored route only when the restore is pending and the route is not a dashboard', async () => {
    const cases: { stored: string; pending: boolean; landing: string }[] = [
      { stored: '/report/abc?tab=notes', pending: true, landing: '/report/abc?tab=notes' },
      { stored: '/report/abc', pending: false, landing: '/home' },
      { stored: '/dashboard/live', pending: true, landing: '/home' },
    ];
    for (const c of cases) {
      localStorage.setItem(LAST_ROUTE_KEY, c.stored);
      bridge().handle('cmd_take_forced_update_restore', () => c.pending);
      const view = start('/home');
      await flush();
      expect(path).toBe(c.landing);
      view.unmount();
    }
    expect(bridge().calls.filter((c) => c.cmd === 'cmd_take_forced_update_restore')).toHaveLength(3);
  });

  it('stores every route with its query and forgets it on a dashboard route', async () => {
    bridge().handle('cmd_take_forced_update_restore', () => false);
    start('/home');
    await flush();
    expect(localStorage.getItem(LAST_ROUTE_KEY)).toBe('/home');
    act(() => go('/reports?page=2'));
    await waitFor(() => expect(localStorage.getItem(LAST_ROUTE_KEY)).toBe('/reports?page=2'));
    act(() => go('/dashboard/abc'));
    await waitFor(() => expect(localStorage.getItem(LAST_ROUTE_KEY)).toBeNull());
  });
});
