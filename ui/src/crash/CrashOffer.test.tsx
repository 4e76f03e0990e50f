import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { gates } from '../lib/gates';
import { Toasts, toast } from '../components/Toasts';
import { CRASH_GATE, CrashOffer, resetCrashOffer } from './CrashOffer';

let gateOn = true;
beforeEach(() => {
  gateOn = true;
  vi.spyOn(gates, 'ready').mockResolvedValue();
  vi.spyOn(gates, 'check').mockImplementation((name) => name === CRASH_GATE && gateOn);
});
afterEach(() => {
  bridge().reset();
  resetCrashOffer();
  vi.restoreAllMocks();
  act(() => { for (const t of toast.all()) toast.close(t.id); });
});
const flush = () => act(async () => { for (let i = 0; i < 5; ++i) await Promise.resolve(); });
const asked = () => bridge().calls.filter((c) => c.cmd === 'cmd_check_crash_detected').length;

describe('the crash offer', () => {
  it('asks once per start, and only with the gate on', async () => {
    gateOn = false;
    bridge().handle('cmd_check_crash_detected', () => true);
    const off = render(<CrashOffer />);
    await flush();
    expect(asked()).toBe(0);
    off.unmount();
    gateOn = true;
    render(<CrashOffer />).unmount();
    await flush();
    render(<CrashOffer />);
    await flush();
    expect(asked()).toBe(1);
  });

  it('keeps the dialog open after a failed report, then shows the sent state', async () => {
    bridge().handle('cmd_check_crash_detected', () => true);
    bridge().handle('cmd_submit_crash_report', () => { throw 'API error: presign refused'; });
    render(<><CrashOffer /><Toasts /></>);
    await flush();
    expect(screen.getByText('App Crash Detected')).toBeTruthy();
    expect(screen.getByText('No personal information will be included in the report.')).toBeTruthy();
    fireEvent.click(screen.getByText('Send Report'));
    await flush();
    expect(screen.getByText('Failed to send crash report. Please contact support for more assistance.')).toBeTruthy();
    expect(screen.getByText('App Crash Detected')).toBeTruthy();
    bridge().handle('cmd_submit_crash_report', () => null);
    fireEvent.click(screen.getByText('Send Report'));
    await flush();
    expect(screen.getByText('Crash Report Sent')).toBeTruthy();
    expect(screen.getByText('Thanks for your patience - our team has been notified.')).toBeTruthy();
  });

  it('closes on No Thanks', async () => {
    bridge().handle('cmd_check_crash_detected', () => true);
    render(<CrashOffer />);
    await flush();
    fireEvent.click(screen.getByText('No Thanks'));
    expect(screen.queryByText('App Crash Detected')).toBeNull();
    expect(bridge().calls.some((c) => c.cmd === 'cmd_submit_crash_report')).toBe(false);
  });
});
