import { afterEach, describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { auth } from '../lib/auth';
import { DesktopRouter } from '../App';

afterEach(() => { bridge().reset(); void auth.apply({ is_authenticated: false }, Date.now, false); });

describe('the main window router', () => {
  it('shows the offline page only for the start-up check; going offline later keeps the layout', async () => {
    const b = bridge();
    let connected = false;
    b.handle('cmd_check_connectivity', () => connected);
    b.handle('cmd_get_orchestrator_recording_state', () => null);
    b.handle('get_user_metadata', () => ({ onboardingProgress: { isComplete: true } }));
    await auth.apply({ is_authenticated: true, current_user: { id: 1 } }, Date.now, false);
    render(<MemoryRouter initialEntries={['/home']}><DesktopRouter /></MemoryRouter>);
    expect(await screen.findByText("You're offline")).toBeTruthy();
    connected = true;
    act(() => b.fire('online-status-changed', true));
    expect(await screen.findByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    act(() => b.fire('online-status-changed', false));
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.getByRole('button', { name: 'Toggle navigation' })).toBeTruthy();
    expect(screen.queryByText("You're offline")).toBeNull();
  });
});
