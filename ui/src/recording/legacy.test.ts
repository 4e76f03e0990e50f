import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { settingsCache } from '../lib/settings';
import { LegacyFlow, SAVED_LOCALLY } from './legacy';
import type { RecordingStep } from './model';

afterEach(() => { bridge().reset(); settingsCache.invalidate(); });

const FILE = /^recording_[A-Z][a-z]{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2}$/;
const recordingCapture = { Recording: { started_at_unix_ms: 1_700_000_000_000, session_id: 'sess-1',
  recording_filepath: '/rec/x.wav', params: { microphone: { id: 'm1', name: 'Mic', isSelected: true, isDefault: true },
                                              output_path: '/rec/recording_x' } } };

// A native side that grants both permissions and reports the capture state it is given.
function nativeSide({ session = 'sess-1' as string | null, consent = true, online = true, granted = true } = {}) {
  const b = bridge();
  let capture: unknown = 'Idle';
  let grants = granted;
  b.handle('get_app_settings', () => ({ show_recording_consent_modal: consent }));
  b.handle('cmd_get_permissions_gathered_state', () => ({ microphone: true, system: true }));
  b.handle('cmd_check_permissions', () => ({ microphone_granted: grants, system_audio_granted: grants }));
  b.handle('cmd_get_recording_state', () => capture);
  b.handle('cmd_create_desktop_session', () => session);
  b.handle('cmd_check_connectivity', () => online);
  const deps = { navigate: vi.fn(), deleteSession: vi.fn(async () => {}), showToast: vi.fn(),
                 consentEnabled: () => settingsCache.get().then((s) => s.show_recording_consent_modal !== false) };
  const flow = new LegacyFlow(deps);
  flow.attach();
  return {
    flow, deps,
    grant() { grants = true; },
    capture(c: unknown) { capture = c; b.fire('recording-state-changed', c); },
    step: () => flow.snapshot.get().state.step,
    reach: (step: RecordingStep) => vi.waitFor(() => expect(flow.snapshot.get().state.step).toBe(step)),
    commands: (names: string[]) => b.calls.filter((c) => names.includes(c.cmd)),
  };
}

const FLOW_COMMANDS = ['cmd_create_desktop_session', 'cmd_start_recording', 'cmd_stop_recording', 'cmd_save_recording',
                       'cmd_associate_session_with_user_event_group'];

describe('the legacy recording flow', () => {
  it('creates the session, waits at the consent reminder, starts, follows capture, stops and saves, in that order', async () => {
    const n = nativeSide();
    await n.flow.start({ associatedEvent: { id: 42, title: 'Weekly' } });
    await n.reach('DISCLOSURE_REMINDER');
    expect(n.flow.snapshot.get().state.sessionId).toBe('sess-1');
    await n.flow.consentConfirmed();
    await n.reach('STARTING_RECORDING');
    n.capture(recordingCapture);
    await n.reach('CURRENTLY_RECORDING');
    const s = n.flow.snapshot.get().state;
    expect(s).toMatchObject({ recordingStartTime: 1_700_000_000_000, recordingFilePath: '/rec/recording_x', sessionId: 'sess-1' });
    expect(s.audioInputDevice?.id).toBe('m1');
    expect(n.deps.navigate).toHaveBeenCalledWith('/dashboard/sess-1/transcript');
    await n.flow.stop();
    await n.reach('STOPPING_RECORDING');
    n.capture('Stopping');
    n.capture({ Stopped: { recording_filepaths: ['/rec/a.wav', '/rec/b.wav'], session_id: 'sess-1' } });
    await n.reach('AUTOMATIC_UPLOAD');
    n.capture('Idle');
    await n.reach('IDLE');
    const calls = n.commands(FLOW_COMMANDS);
    expect(calls.map((c) => c.cmd)).toEqual(['cmd_create_desktop_session', 'cmd_associate_session_with_user_event_group',
                                             'cmd_start_recording', 'cmd_stop_recording', 'cmd_save_recording']);
    expect(calls[0].args.title).toMatch(/^Desktop Recording \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    expect(calls[1].args).toEqual({ sessionId: 'sess-1', userEventGroupId: '42' });
    expect(calls[2].args).toMatchObject({ sessionId: 'sess-1', associatedEventId: '42' });
    expect(calls[2].args.recordingFilename).toMatch(/^Weekly_[A-Z][a-z]{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2}$/);
    expect(calls[4].args).toEqual({ recordingName: calls[2].args.recordingFilename });
    expect(n.deps.deleteSession).not.toHaveBeenCalled();
    expect(n.deps.showToast).not.toHaveBeenCalled();
  });

  it('resets on a cancelled capture while starting and deletes the fresh session', async () => {
    const n = nativeSide();
    await n.flow.start();
    await n.flow.consentConfirmed();
    await n.reach('STARTING_RECORDING');
    expect(n.commands(['cmd_start_recording'])[0].args.recordingFilename).toMatch(FILE);
    n.capture({ Cancelled: { reason: 'UserLogOut' } });
    await n.reach('IDLE');
    expect(n.deps.deleteSession).toHaveBeenCalledWith('sess-1');
    expect(n.flow.snapshot.get().state.sessionId).toBeNull();
  });

  it('offline, without the reminder: no association, starts at once, saves locally and goes home', async () => {
    const n = nativeSide({ session: null, consent: false, online: false });
    await n.flow.start({ associatedEvent: { id: 'g', title: 'T' } });
    await n.reach('STARTING_RECORDING');
    expect(n.commands(['cmd_associate_session_with_user_event_group'])).toHaveLength(0);
    expect(n.commands(['cmd_start_recording'])[0].args.sessionId).toBeUndefined();
    n.capture({ Recording: { ...recordingCapture.Recording, session_id: undefined } });
    await n.reach('CURRENTLY_RECORDING');
    expect(n.deps.navigate).toHaveBeenLastCalledWith('/dashboard/offline/transcript');
    // A second start while recording is ignored.
    bridge().fire('external-start-recording', { source: 'toolbar' });
    await n.flow.start();
    expect(n.step()).toBe('CURRENTLY_RECORDING');
    bridge().fire('external-stop-recording', { source: 'toolbar' });
    await n.reach('STOPPING_RECORDING');
    n.capture({ Stopped: { recording_filepaths: ['/rec/a.wav'] } });
    await n.reach('AUTOMATIC_UPLOAD');
    await vi.waitFor(() => expect(n.deps.showToast).toHaveBeenCalledWith('recording-saved-locally', SAVED_LOCALLY));
    expect(n.deps.navigate).toHaveBeenLastCalledWith('/home');
    expect(n.commands(['cmd_create_desktop_session'])).toHaveLength(1);
  });

  it('waits for the permissions, and moves on once only when a grant and the modal both say so', async () => {
    const n = nativeSide({ granted: false });
    await n.flow.start();
    await n.reach('REQUEST_PERMISSIONS');
    n.grant();
    n.flow.permissionAnswers({ gathered: { microphone: true, system: true },
                               checked: { microphone_granted: true, system_audio_granted: true } });
    await n.flow.permissionsDone();
    await n.reach('DISCLOSURE_REMINDER');
    await new Promise((r) => setTimeout(r, 20));
    expect(n.step()).toBe('DISCLOSURE_REMINDER');
    expect(n.commands(['cmd_create_desktop_session'])).toHaveLength(1);
    n.flow.consentCancelled();
    expect(n.step()).toBe('IDLE');
    expect(n.deps.deleteSession).toHaveBeenCalledWith('sess-1');
  });

  it('leaves a native-started stop in STOPPED_RECORDING until the next call saves it', async () => {
    const n = nativeSide({ consent: false });
    await n.flow.start();
    n.capture(recordingCapture);
    await n.reach('CURRENTLY_RECORDING');
    n.capture('Stopping');
    await n.reach('STOPPED_RECORDING');
    n.capture({ Stopped: { recording_filepaths: ['/rec/a.wav'], stop_reason: 'SystemSleep' } });
    await new Promise((r) => setTimeout(r, 20));
    expect(n.step()).toBe('STOPPED_RECORDING');
    expect(n.commands(['cmd_save_recording'])).toHaveLength(0);
    await n.flow.stop();
    await n.reach('AUTOMATIC_UPLOAD');
    expect(n.commands(['cmd_save_recording'])).toHaveLength(1);
  });
});
