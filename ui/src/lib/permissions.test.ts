import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { enableAnalytics, tracked } from '../recording/testing';
import { requestPermission } from './permissions';

afterEach(() => { bridge().reset(); vi.useRealTimers(); delete (window as any).__TOLVEX_STAGE__; });

function native(grantAfterReads: number) {
  const b = bridge();
  let reads = 0;
  b.handle('cmd_get_permissions_gathered_state', () => ({ microphone: true, system: true }));
  b.handle('cmd_check_permissions', () => {
    reads++;
    const ok = reads >= grantAfterReads;
    return { microphone_granted: ok, system_audio_granted: ok };
  });
  return { reads: () => reads };
}

describe('permission requests', () => {
  it('marks, requests, then re-reads every second until granted', async () => {
    vi.useFakeTimers();
    const n = native(3);
    const seen: unknown[] = [];
    const done = requestPermission('microphone', { onAnswers: (a) => seen.push(a) });
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge().calls.slice(0, 2).map((c) => c.cmd))
      .toEqual(['cmd_mark_microphone_permission_gathered', 'cmd_request_microphone_permission']);
    expect(n.reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(n.reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_001);
    await expect(done).resolves.toMatchObject({ checked: { microphone_granted: true } });
    expect(n.reads()).toBe(3);
    expect(seen).toHaveLength(3);
  });

  it('gives up after a minute with the not-granted error; system audio tracks the click and the failure', async () => {
    vi.useFakeTimers();
    enableAnalytics();
    const n = native(Infinity);
    const mic = requestPermission('microphone');
    const micResult = expect(mic).rejects.toThrow('Microphone permission not granted');
    await vi.advanceTimersByTimeAsync(60_000);
    await micResult;
    expect(n.reads()).toBe(61);
    const sys = requestPermission('system_audio');
    const sysResult = expect(sys).rejects.toThrow('System audio permission not granted');
    await vi.advanceTimersByTimeAsync(60_000);
    await sysResult;
    expect(bridge().calls.map((c) => c.cmd)).toContain('cmd_mark_screen_permission_gathered');
    expect(tracked().map((t) => t.event)).toEqual(['desktop_sys_audio_request_clicked', 'desktop_sys_audio_request_failed']);
  });
});
