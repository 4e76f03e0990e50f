import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { gates } from '../lib/gates';
import { ToolbarPage } from './ToolbarPage';
import { barHeight, barWidth } from './Waveform';
import { ReportingBoundary } from '../components/ReportingBoundary';

const emits = () => bridge().calls.filter((c) => c.cmd === 'plugin:event|emit').map((c) => c.args.payload);
const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd).map((c) => c.args);

// The strip's measured box; jsdom lays nothing out.
let box = { width: 200, height: 48 };
beforeEach(() => {
  box = { width: 200, height: 48 };
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(
    () => ({ ...box, top: 0, left: 0, right: box.width, bottom: box.height, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect);
});
afterEach(() => { vi.restoreAllMocks(); vi.useRealTimers(); bridge().reset(); });

async function flush() { await act(async () => { await Promise.resolve(); }); }
function strip() { return document.querySelector('.toolbar-strip')!; }

describe('the toolbar', () => {
  it('follows the capture state: Error and Cancelled keep the stop button', async () => {
    render(<ToolbarPage />);
    await flush();
    expect(screen.getByLabelText('Start Recording')).toBeTruthy();
    const table: [unknown, string][] = [
      [{ Recording: { session_id: 's' } }, 'Stop Recording'], ['Error', 'Stop Recording'], ['Cancelled', 'Stop Recording'],
      [{ Stopping: {} }, 'Stop Recording'], [{ Stopped: {} }, 'Start Recording'], ['Error', 'Start Recording'],
      ['Recording', 'Stop Recording'], ['Idle', 'Start Recording'],
    ];
    for (const [payload, shown] of table) {
      act(() => bridge().fire('recording-state-changed', payload));
      expect(screen.getByLabelText(shown), JSON.stringify(payload)).toBeTruthy();
    }
  });

  it('starts through main, and stops by the orchestrator gate', async () => {
    render(<ToolbarPage />);
    await flush();
    fireEvent.click(screen.getByLabelText('Start Recording'));
    await flush(); await flush();
    expect(emits()).toEqual([
      { event: 'open_main_window_and_emit_event', payload: { event: 'navigate-to-home', data: {} } },
      { event: 'open_main_window_and_emit_event', payload: { event: 'external-start-recording', data: { source: 'toolbar' } } },
    ].map((e) => e.payload));
    act(() => bridge().fire('recording-state-changed', 'Recording'));
    bridge().calls.length = 0;
    fireEvent.click(screen.getByLabelText('Stop Recording'));
    await flush(); await flush();
    expect(calls('cmd_stop_recording')).toEqual([undefined]);
    expect(emits()).toEqual([{ event: 'focus-main', data: {} }]);
    vi.spyOn(gates, 'check').mockImplementation((name) => name === 'desktop_recording_flow_orchestrator');
    bridge().handle('cmd_signal_recording_stop', () => { throw new Error('no flow'); });
    fireEvent.click(screen.getByLabelText('Stop Recording'));
    await flush(); await flush();
    expect(calls('cmd_signal_recording_stop')).toEqual([{ source: 'toolbar' }]);
    expect(emits()).toHaveLength(2);
  });

  it('asks the assistant with the trimmed question; blanks emit nothing; the search hides the record control', async () => {
    render(<ToolbarPage />);
    await flush();
    act(() => bridge().fire('recording-state-changed', 'Recording'));
    fireEvent.click(screen.getByLabelText('Search'));
    const input = screen.getByPlaceholderText('Ask Tolvex anything...');
    expect(screen.getByLabelText('Ask Tolvex')).toBe(input);
    expect(document.activeElement).toBe(input);
    expect(screen.queryByLabelText('Stop Recording')).toBeNull();
    expect(screen.queryByLabelText('Start Recording')).toBeNull();
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.submit(input.closest('form')!);
    expect(screen.queryByPlaceholderText('Ask Tolvex anything...')).toBeNull();
    expect(emits()).toEqual([]);
    fireEvent.click(screen.getByLabelText('Search'));
    fireEvent.change(screen.getByPlaceholderText('Ask Tolvex anything...'), { target: { value: '  what & why?  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    expect(emits()).toEqual([{ event: 'open-desktop-page', data: { pageRoute: '/ask?q=what%20%26%20why%3F&origin=toolbar' } }]);
    fireEvent.click(screen.getByLabelText('Search'));
    fireEvent.change(screen.getByPlaceholderText('Ask Tolvex anything...'), { target: { value: 'kept?' } });
    fireEvent.keyDown(screen.getByPlaceholderText('Ask Tolvex anything...'), { key: 'Escape' });
    expect(screen.queryByPlaceholderText('Ask Tolvex anything...')).toBeNull();
    fireEvent.click(screen.getByLabelText('Search'));
    expect((screen.getByPlaceholderText('Ask Tolvex anything...') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByLabelText('Close Tolvex'));
    expect(screen.getByLabelText('Stop Recording')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Close'));
    expect(calls('dismiss_toolbar')).toEqual([undefined]);
  });

  it('reports its size +16, +32 more while hovered, debounced on leave, and plain on "get_toolbar_size"', async () => {
    vi.useFakeTimers();
    render(<ToolbarPage />);
    await flush();
    const sizes = () => calls('set_toolbar_size').map((a) => a.size);
    expect(sizes()).toEqual([{ width: 216, height: 64 }]);
    fireEvent.mouseEnter(strip());
    expect(sizes().at(-1)).toEqual({ width: 216, height: 96 });
    // Leave, enter, leave within 100 ms: one report, after the last.
    fireEvent.mouseLeave(strip());
    act(() => { vi.advanceTimersByTime(50); });
    fireEvent.mouseEnter(strip());
    fireEvent.mouseLeave(strip());
    act(() => { vi.advanceTimersByTime(99); });
    expect(sizes()).toHaveLength(2);
    act(() => { vi.advanceTimersByTime(1); });
    expect(sizes()).toEqual([{ width: 216, height: 64 }, { width: 216, height: 96 }, { width: 216, height: 64 }]);
    // Asked while hovered: the plain size in the next tick; the same size again sends nothing.
    fireEvent.mouseEnter(strip());
    box = { width: 300, height: 48 };
    act(() => bridge().fire('get_toolbar_size', {}));
    expect(sizes()).toHaveLength(4);
    act(() => { vi.advanceTimersByTime(0); });
    expect(sizes().at(-1)).toEqual({ width: 316, height: 64 });
    act(() => bridge().fire('get_toolbar_size', {}));
    act(() => { vi.advanceTimersByTime(0); });
    expect(sizes()).toHaveLength(5);
  });

  it('polls the spectrum once per frame with one call in flight, ignoring what is not a list', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => { frames.push(cb); return frames.length; });
    let answer: (v: unknown) => void = () => {};
    bridge().handle('cmd_get_audio_spectrum', () => new Promise((r) => { answer = r; }));
    render(<ToolbarPage />);
    await flush();
    expect(frames).toHaveLength(0);
    act(() => bridge().fire('recording-state-changed', 'Recording'));
    const frame = () => act(() => { frames.shift()!(0); });
    const bars = () => [...document.querySelectorAll<HTMLElement>('.waveform-bar')].map((b) => b.style.height);
    expect(bars()).toEqual(new Array(16).fill('2px'));
    frame(); frame(); frame();
    expect(calls('cmd_get_audio_spectrum')).toHaveLength(1);
    await act(async () => { answer([0.5, 0.1, 1, -1, 0, 0, 0, 0, 0, 0, 0.2, 0.9]); });
    expect(bars()).toEqual(['24px', '5px', '32px', '2px', '2px', '2px', '2px', '2px', '2px', '2px']);
    frame();
    expect(calls('cmd_get_audio_spectrum')).toHaveLength(2);
    await act(async () => { answer({ error: 'no' }); });
    expect(bars()).toHaveLength(10);
    bridge().handle('cmd_get_audio_spectrum', () => { throw new Error('rejected'); });
    frame(); await flush(); frame(); await flush();
    expect(calls('cmd_get_audio_spectrum')).toHaveLength(4);
    expect(bars()[0]).toBe('24px');
    // Once the recording ends no frame is asked for and nothing is called;
    // the next recording starts from the idle bars.
    act(() => bridge().fire('recording-state-changed', 'Idle'));
    frames.splice(0);
    act(() => bridge().fire('recording-state-changed', 'Recording'));
    expect(bars()).toEqual(new Array(16).fill('2px'));
    act(() => bridge().fire('recording-state-changed', 'Idle'));
    frames.splice(0);
    await flush();
    expect(frames).toHaveLength(0);
    expect(calls('cmd_get_audio_spectrum')).toHaveLength(4);
  });

  it('draws bars by the width rule', () => {
    expect([barWidth(80, 10), barWidth(80, 16), barWidth(80, 32), barWidth(80, 1)]).toEqual([4, 2, 2, 80]);
    expect([barHeight(32, 0.5), barHeight(32, 0.01), barHeight(32, 2), barHeight(32, Number.NaN)]).toEqual([24, 2, 32, 2]);
  });

  it('logs, reports with its grouping and hides the window on a rendering error', async () => {
    (window as any).__TOLVEX_STAGE__ = { tracking: { enabled: true } };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const Broken = () => { throw new TypeError('bad band'); };
    const hide = vi.fn();
    const { container } = render(
      <ReportingBoundary message="ToolbarErrorBoundary caught an error" fingerprint="toolbar-error-boundary" onError={hide}>
        <Broken />
      </ReportingBoundary>);
    await flush();
    delete (window as any).__TOLVEX_STAGE__;
    expect(container.childElementCount).toBe(0);
    expect(hide).toHaveBeenCalledTimes(1);
    expect(calls('plugin:log|log')[0].message).toBe('ToolbarErrorBoundary caught an error');
    const event = JSON.parse(calls('plugin:sentry|envelope')[0].envelope.split('\n')[2]);
    expect(event.fingerprint).toEqual(['toolbar-error-boundary', 'TypeError']);
    expect(event.tags).toEqual({ errorBoundary: 'true' });
    expect(event.extra.componentStack).toContain('Broken');
  });
});
