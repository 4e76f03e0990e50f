// The orchestrated recording flow (the orchestrator gate on): the native orchestrator
// owns the steps, the page answers it and mirrors its state. Real recordings from the
// private sound server's sine microphone.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { answer, calls, emitted, nativeState, recordFromHeader, startOrchestrated } from './support/recording';

describe.skipIf(!haveBinaries())('the orchestrated recording flow', () => {
  let program: Program;
  let page: Page;
  beforeAll(async () => { ({ program, page } = await startOrchestrated()); });
  afterAll(() => program.stop());

  it('cancelling the permissions modal aborts the flow', async () => {
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    const dialog = page.getByRole('dialog').filter({ hasText: 'Recording Permissions Required' });
    await dialog.waitFor();
    await until('the native permissions step', async () => (await nativeState(program))?.current_step === 'RequestPermissions');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await until('no native flow', async () => (await nativeState(program)) === null);
    expect((await calls(page, 'cmd_abort_recording_permissions'))).toHaveLength(1);
  });

  it('completes the permissions, goes to the dashboard, and names the file from the last recording path', async () => {
    const sessionId = await recordFromHeader(program, page);
    expect(await calls(page, 'cmd_complete_recording_permissions')).toHaveLength(1);
    const native = (await nativeState(program))!;
    const paths = native.recording_state.recording_file_paths ?? [];
    expect(paths.length).toBeGreaterThan(0);
    expect(native.recording_state.session).toEqual({ Online: sessionId });
    await program.control.request({ op: 'emit', event: 'external-try-quit-while-recording', payload: null });
    const field = page.getByPlaceholder('Enter a filename');
    await field.waitFor();
    const last = paths[paths.length - 1];
    expect(await field.inputValue()).toBe(last.split('/').pop()!.replace(/\.[^.]*$/, ''));
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    await field.waitFor({ state: 'detached' });
  });

  it('the stop-prior prompt stops the recording, then starts the next one from the home page', async () => {
    const group = { id: 'g-next', title: 'Next meeting', start_time: new Date().toISOString(), end_time: new Date(Date.now() + 3_600_000).toISOString() };
    await program.control.request({ op: 'emit', event: 'request-stop-prior-recording-confirm',
                                    payload: { intent: { type: 'record-and-open-tolvex', user_event_group: group } } });
    const prompt = page.getByRole('dialog').filter({ hasText: 'Stop your current recording?' });
    await prompt.getByText("You're still recording your previous meeting. Stop it before joining the next one?").waitFor();
    await prompt.getByRole('button', { name: 'Stop & Join' }).click();
    await until('the start of the next recording', async () => (await emitted(page, 'external-start-recording')).length === 1);
    expect((await calls(page, 'cmd_signal_recording_stop')).map((c) => c.args)).toEqual([{ source: 'stop_prior_recording_prompt' }]);
    expect(await emitted(page, 'open_main_window_and_emit_event'))
      .toEqual([{ event: 'open-desktop-page', data: { pageRoute: '/home' } }]);
    expect(await emitted(page, 'external-start-recording'))
      .toEqual([{ source: 'join_and_start_meeting_notification', associatedEvent: group }]);
    await until('the next recording', async () => (await calls(page, 'cmd_orchestrate_start_recording')).some((c) =>
      c.args?.associatedEvent?.id === 'g-next'));
  });

  it('"external-stop-recording" while the orchestrator saves sends nothing', async () => {
    // The start asked for right after the stop may have found the orchestrator busy; the
    // stopped flow itself can still show Recording for a moment on a loaded machine, so
    // only the next meeting's flow counts as recording.
    const settled = await until('a settled orchestrator', async () => {
      const s = await nativeState(program);
      if (s === null) return 'idle';
      return s.current_step === 'Recording' && s.recording_state.associated_event?.id === 'g-next' ? 'recording' : null;
    }, 30_000);
    if (settled === 'idle') await recordFromHeader(program, page);
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    // The save of a short recording is over in a moment: the page is shown the
    // orchestrator in it, while the event comes the real way.
    const native = (await nativeState(program))!;
    await answer(page, 'cmd_get_orchestrator_recording_state', { ...native, current_step: 'SaveRecording' });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    const before = (await calls(page, 'cmd_signal_recording_stop')).length;
    await program.control.request({ op: 'emit', event: 'external-stop-recording', payload: { source: 'toolbar' } });
    // Events arrive in order: once the title request is answered, the stop has been handled.
    await program.control.request({ op: 'emit', event: 'request-session-title', payload: null });
    await until('the title answer', async () => (await emitted(page, 'session-title-provided')).length > 0);
    expect((await calls(page, 'cmd_signal_recording_stop')).length).toBe(before);
    expect((await nativeState(program))?.current_step).toBe('Recording');
    // The same event while recording stops it.
    await answer(page, 'cmd_get_orchestrator_recording_state', undefined);
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    await program.control.request({ op: 'emit', event: 'external-stop-recording', payload: { source: 'toolbar' } });
    await until('the stop signal', async () => (await calls(page, 'cmd_signal_recording_stop')).length === before + 1);
    expect((await calls(page, 'cmd_signal_recording_stop')).at(-1)!.args).toEqual({ source: 'toolbar' });
    await until('the end of the flow', async () => (await nativeState(program)) === null, 30_000);
  });
});
