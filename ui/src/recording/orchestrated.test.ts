import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { mapOrchestrated, OrchestratedFlow, type OrchestratorAnswer } from './orchestrated';

afterEach(() => { bridge().reset(); vi.useRealTimers(); });

const mic = { id: 'm1', name: 'Mic', isSelected: true, isDefault: false };
const rs = { session: { Online: 'sess-9' }, microphone_input_device: mic, recording_start_time: 1234,
             associated_event: { id: 'g1', title: 'Sync' }, recording_file_paths: ['/r/part1.wav', '/r/part2.wav'] };
const answer = (current_step: string, recording_state: object = rs): OrchestratorAnswer => ({ current_step, recording_state });

describe('the orchestrated state mapping', () => {
  it.each([
    ['RequestPermissions', { step: 'REQUEST_PERMISSIONS', sessionId: null, recordingFilePath: null, recordingStartTime: null }],
    ['SessionCreation', { step: 'CREATE_DESKTOP_SESSION', sessionId: null, audioInputDevice: mic }],
    ['StartRecording', { step: 'STARTING_RECORDING', sessionId: 'sess-9', recordingFilePath: null }],
    ['Recording', { step: 'CURRENTLY_RECORDING', sessionId: 'sess-9', recordingStartTime: 1234, recordingFilePath: '/r/part2.wav' }],
    ['SaveRecording', { step: 'AUTOMATIC_UPLOAD', sessionId: 'sess-9', recordingFilePath: '/r/part2.wav' }],
    ['Whatever', { step: 'IDLE', associatedEvent: null, audioInputDevice: null }],
  ])('%s', (step, want) => expect(mapOrchestrated(answer(step))).toMatchObject(want));

  it('fills an offline recording with "" and an empty device, and null is IDLE', () => {
    expect(mapOrchestrated(answer('Recording', { session: 'Offline' }))).toMatchObject({
      sessionId: '', recordingFilePath: '', recordingStartTime: 0,
      audioInputDevice: { id: '', name: '', isSelected: false, isDefault: false } });
    expect(mapOrchestrated(null).step).toBe('IDLE');
  });
});

describe('the orchestrated flow', () => {
  it('polls every second, navigates once on StartRecording, and never applies an older answer', async () => {
    vi.useFakeTimers();
    const b = bridge();
    const pending: ((v: unknown) => void)[] = [];
    b.handle('cmd_get_orchestrator_recording_state', () => new Promise((r) => pending.push(r)));
    const navigate = vi.fn();
    const flow = new OrchestratedFlow(navigate);
    const detach = flow.attach();
    expect(pending).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pending).toHaveLength(2);
    b.fire('recording-orchestrator-state-changed', null);
    expect(pending).toHaveLength(3);
    // The newest read answers first; the two older ones arrive late and are dropped.
    pending[2](answer('StartRecording'));
    await vi.advanceTimersByTimeAsync(0);
    pending[0](null);
    pending[1](answer('SessionCreation'));
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot.get().state.step).toBe('STARTING_RECORDING');
    expect(navigate).toHaveBeenCalledTimes(1);
    expect(navigate).toHaveBeenCalledWith('/dashboard/sess-9/transcript');
    await vi.advanceTimersByTimeAsync(1_000);
    pending[3](answer('StartRecording'));
    await vi.advanceTimersByTimeAsync(0);
    expect(navigate).toHaveBeenCalledTimes(1);
    const flowId = flow.snapshot.get().flowId;
    expect(flowId).toBeGreaterThan(0);
    detach();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(pending).toHaveLength(4);
  });

  it('answers the title request, stops from outside only while recording, and keeps the header stop busy', async () => {
    const b = bridge();
    let current: OrchestratorAnswer | null = answer('SaveRecording');
    b.handle('cmd_get_orchestrator_recording_state', () => current);
    const flow = new OrchestratedFlow(vi.fn());
    flow.attach();
    await vi.waitFor(() => expect(flow.snapshot.get().state.step).toBe('AUTOMATIC_UPLOAD'));
    b.fire('request-session-title', null);
    const title = b.calls.find((c) => c.cmd === 'plugin:event|emit')!.args;
    expect(title.event).toBe('session-title-provided');
    expect(title.payload.title).toMatch(/^Desktop Recording \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    b.fire('external-stop-recording', { source: 'toolbar' });
    expect(b.calls.filter((c) => c.cmd === 'cmd_signal_recording_stop')).toHaveLength(0);
    current = answer('Recording');
    b.fire('recording-orchestrator-state-changed', null);
    await vi.waitFor(() => expect(flow.snapshot.get().state.step).toBe('CURRENTLY_RECORDING'));
    b.fire('external-stop-recording', { source: 'toolbar' });
    await flow.stop();
    expect(b.calls.filter((c) => c.cmd === 'cmd_signal_recording_stop').map((c) => c.args))
      .toEqual([{ source: 'toolbar' }, { source: 'recording_controls' }]);
    expect(flow.snapshot.get().stopSignalled).toBe(true);
    b.handle('cmd_signal_recording_stop', () => { throw 'not recording'; });
    await flow.stop();
    expect(flow.snapshot.get().stopSignalled).toBe(false);
    current = null;
    b.fire('recording-orchestrator-state-changed', null);
    await vi.waitFor(() => expect(flow.snapshot.get().state.step).toBe('IDLE'));
    expect(flow.snapshot.get().stopSignalled).toBe(false);
  });

  it('starts with the event and platform from outside, and with nothing from the header', async () => {
    const b = bridge();
    const flow = new OrchestratedFlow(vi.fn());
    flow.attach();
    b.fire('external-start-recording', { source: 'tray_menu', associatedEvent: { id: 'g1' }, detectedPlatform: 'zoom' });
    await flow.start();
    await flow.start({ associatedEvent: { id: 'g2', title: 'x' } });
    expect(b.calls.filter((c) => c.cmd === 'cmd_orchestrate_start_recording').map((c) => c.args)).toEqual([
      { associatedEvent: { id: 'g1' }, detectedPlatform: 'zoom' }, {}, { associatedEvent: { id: 'g2', title: 'x' } }]);
  });
});
