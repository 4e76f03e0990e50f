import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { Toasts, toast } from '../components/Toasts';
import { UpdateOffer, INITIAL_UPDATE_STATE } from './offer';
import { PERIODIC_CHECK_MS, UpdateToasts, resetUpdateStartCheck } from './UpdateToasts';
import { LayoutUpdates } from './LayoutUpdates';
import { IDLE_STATE, RecordingFlowContext, type RecordingFlow, type RecordingStep } from '../recording/model';

const UPDATE = { rid: 11, currentVersion: '1.30.2', version: '9.9.9', date: null, body: null, rawJson: {} };

beforeEach(() => { window.__TOLVEX_STAGE__ = { tracking: { enabled: true } as never }; });
afterEach(() => {
  bridge().reset();
  resetUpdateStartCheck();
  act(() => { for (const t of toast.all()) toast.close(t.id); });
  delete window.__TOLVEX_STAGE__;
  vi.useRealTimers();
});

const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const tracked = (event: string) => calls('cmd_track_mixpanel_event').filter((a) => a.eventName === event).map((a) => a.properties);

// A native updater whose steps answer as given; the download reports "Finished" on its channel.
function updater(steps: { check?: () => unknown; download?: () => unknown; install?: () => unknown; restart?: () => unknown } = {}) {
  const b = bridge();
  b.handle('plugin:updater|check', steps.check ?? (() => UPDATE));
  b.handle('plugin:updater|download', (a) => {
    (a.onEvent as { inner: { onmessage: (m: unknown) => void } }).inner.onmessage({ event: 'Finished' });
    return (steps.download ?? (() => 22))();
  });
  b.handle('plugin:updater|install', steps.install ?? (() => null));
  b.handle('plugin:process|restart', steps.restart ?? (() => null));
}

describe('the update offer', () => {
  it('keeps what a check found, and an error text (a default one when it has none)', async () => {
    const offer = new UpdateOffer();
    updater({ check: () => null });
    expect(await offer.check('settings')).toBeNull();
    expect(offer.state).toEqual(INITIAL_UPDATE_STATE);
    updater();
    await offer.check('settings');
    expect(offer.state).toMatchObject({ updateAvailable: true, currentVersion: '1.30.2', newVersion: '9.9.9', checking: false });
    updater({ check: () => { throw new Error(''); } });
    await offer.check('periodic_check');
    expect(offer.state.error).toBe('Unknown error occurred');
    updater({ check: () => { throw 'feed answered 500'; } });
    await offer.check('periodic_check');
    expect(offer.state.error).toBe('feed answered 500');
  });

  it('installs through check, download, install and restart', async () => {
    const offer = new UpdateOffer();
    updater();
    expect(await offer.install('settings')).toBe('restarting');
    expect(bridge().calls.map((c) => c.cmd).filter((c) => !c.startsWith('cmd_track'))).toEqual(
      ['plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart']);
    expect(calls('plugin:updater|download')[0].rid).toBe(11);
    expect(calls('plugin:updater|install')[0]).toEqual({ updateRid: 11, bytesRid: 22 });
    expect(offer.state).toEqual(INITIAL_UPDATE_STATE);
  });

  it('names the failed step, tracks it and keeps only the error', async () => {
    const boom = () => { throw 'it broke'; };
    for (const [step, reason] of [['download', 'download_failed'], ['install', 'install_failed'], ['restart', 'relaunch_failed']] as const) {
      bridge().reset();
      const offer = new UpdateOffer();
      updater({ [step]: boom });
      expect(await offer.install('update_toast')).toBe(reason);
      await vi.waitFor(() => expect(tracked('desktop_update_failed')).toEqual([{ reason, newVersion: '9.9.9', source: 'update_toast' }]));
      expect(offer.state).toEqual({ ...INITIAL_UPDATE_STATE, error: 'it broke' });
    }
  });

  it('ends without downloading when the update has gone', async () => {
    const offer = new UpdateOffer();
    updater();
    await offer.check('settings');
    updater({ check: () => null });
    expect(await offer.install('settings')).toBe('no_update');
    expect(offer.state.updateAvailable).toBe(false);
    expect(calls('plugin:updater|download')).toEqual([]);
  });
});

describe('the update toasts', () => {
  const flush = () => act(async () => { for (let i = 0; i < 10; ++i) await Promise.resolve(); });

  it('checks at start, every four hours and from the tray, with the no-update message only for the tray', async () => {
    vi.useFakeTimers();
    updater({ check: () => null });
    const offer = new UpdateOffer();
    const sources: string[] = [];
    offer.onChecked((r) => sources.push(r.source));
    render(<><UpdateToasts offer={offer} /><Toasts /></>);
    await flush();
    expect(sources).toEqual(['app_load_check']);
    await act(async () => { vi.advanceTimersByTime(PERIODIC_CHECK_MS - 1); });
    expect(sources).toEqual(['app_load_check']);
    await act(async () => { vi.advanceTimersByTime(1); });
    await flush();
    expect(sources).toEqual(['app_load_check', 'periodic_check']);
    expect(screen.queryByText(/No updates available/)).toBeNull();
    await act(async () => { bridge().fire('tray-check-updates', 'tray_menu'); });
    await flush();
    expect(sources[2]).toBe('tray_menu_check');
    expect(screen.getByText('No updates available — You\'re on the latest version.')).toBeTruthy();
  });

  it('shows the update, turns into the installing look, then the error toast', async () => {
    let finishInstall: (v: unknown) => void = () => {};
    updater({ install: () => new Promise((_, reject) => { finishInstall = reject; }) });
    bridge().handle('plugin:updater|download', () => 22);  // no "Finished": still installing
    const offer = new UpdateOffer();
    render(<><UpdateToasts offer={offer} /><Toasts /></>);
    await flush();
    expect(screen.getByText('Update Available: 9.9.9')).toBeTruthy();
    expect(tracked('desktop_update_toast_shown')).toEqual([{ source: 'app_load_check' }]);
    fireEvent.click(screen.getByText('Update App Now'));
    await flush();
    expect(tracked('desktop_update_toast_clicked')).toHaveLength(1);
    const busy = screen.getByText('Installing Update') as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(document.querySelector('.toast-spinner')).not.toBeNull();
    await act(async () => { finishInstall('disk full'); });
    await flush();
    expect(screen.queryByText('Update Available: 9.9.9')).toBeNull();
    expect(screen.getByText('There was an error downloading and installing the update.')).toBeTruthy();
    expect(tracked('desktop_update_failed')[0]).toMatchObject({ reason: 'install_failed', source: 'update_toast' });
  });

  it('holds an update found during a recording until the flow is idle again, then checks once more', async () => {
    updater();
    const offer = new UpdateOffer();
    const sources: string[] = [];
    offer.onChecked((r) => sources.push(r.source));
    const view = render(<><UpdateToasts offer={offer} idle={false} /><Toasts /></>);
    await flush();
    expect(screen.queryByText('Update Available: 9.9.9')).toBeNull();
    view.rerender(<><UpdateToasts offer={offer} idle /><Toasts /></>);
    await flush();
    expect(sources).toEqual(['app_load_check', 'deferred_after_recording']);
    expect(screen.getByText('Update Available: 9.9.9')).toBeTruthy();
    // A new recording hides it at once.
    view.rerender(<><UpdateToasts offer={offer} idle={false} /><Toasts /></>);
    expect(screen.queryByText('Update Available: 9.9.9')).toBeNull();
    // Gone by the end of that one: nothing is said.
    updater({ check: () => null });
    view.rerender(<><UpdateToasts offer={offer} idle /><Toasts /></>);
    await flush();
    expect(sources.at(-1)).toBe('deferred_after_recording');
    expect(screen.queryByText(/Update Available|No updates/)).toBeNull();
  });

  it('follows the recording flow in the main layout', async () => {
    updater();
    const flow = (step: RecordingStep): RecordingFlow => ({
      state: { ...IDLE_STATE, step }, orchestrated: false, flowId: 1, stopSignalled: false,
      start: async () => {}, stop: async () => {}, abortOptedOut: async () => {} });
    const layout = (step: RecordingStep) => (
      <RecordingFlowContext.Provider value={flow(step)}><LayoutUpdates /><Toasts /></RecordingFlowContext.Provider>);
    const view = render(layout('CURRENTLY_RECORDING'));
    await flush();
    expect(calls('plugin:updater|check')).toHaveLength(1);
    expect(screen.queryByText('Update Available: 9.9.9')).toBeNull();
    view.rerender(layout('STOPPING_RECORDING'));
    await flush();
    expect(calls('plugin:updater|check')).toHaveLength(1);
    view.rerender(layout('IDLE'));
    await flush();
    expect(calls('plugin:updater|check')).toHaveLength(2);
    expect(screen.getByText('Update Available: 9.9.9')).toBeTruthy();
  });
});
