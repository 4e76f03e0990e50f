// The live dashboard and the post-recording panel against the program and the local
// service: a real recording's upload through a scripted storage failure and "try
// again" to the finished report, deleting, the opt-out end and the live transcript.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';

interface QueueItem { id: string; status: unknown; metadata: { session_id?: string } }

describe.skipIf(!haveBinaries())('the live dashboard and the post-recording panel', () => {
  const program = new Program();
  const invoke = (cmd: string, args: Record<string, unknown> = {}) =>
    program.control.request({ op: 'invoke', window: 'main', cmd, args });
  const emit = (event: string, payload: unknown) => program.control.request({ op: 'emit', event, payload });
  let main: Page;

  beforeAll(async () => {
    // The program's clock runs only while the test lets it, so that the upload
    // queue's own retries (every 5 s) cannot race the test's "try again".
    program.extraEnv = { TOLVEX_CLOCK: 'manual' };
    await program.start({ pulse: true, signedIn: true });
    program.runClock();
    await program.service.control('POST', '/gates', { gates: { desktop_new_audio_pipeline: true } });
    // Both permissions asked for before: the page's flow asks for nothing when a recording starts.
    await invoke('cmd_mark_microphone_permission_gathered');
    await invoke('cmd_mark_screen_permission_gathered');
    main = await program.open('main', { clock: true });
    await until('the home page', () => new URL(main.url()).pathname === '/home');
  });
  afterAll(() => program.stop());

  const openDashboard = async (id: string) => {
    await emit('open-desktop-page', { pageRoute: `/dashboard/${id}/transcript` });
    await until('the dashboard', () => new URL(main.url()).pathname === `/dashboard/${id}/transcript`);
  };
  const heading = () => main.locator('.post-recording-panel h2');

  it('follows a recording from a failed upload through "try again" to the report', async () => {
    const session = (await invoke('cmd_create_desktop_session', { title: 'Panel run' })) as string;
    expect(typeof session).toBe('string');
    // The report stays in processing until the test marks its content there.
    await program.service.control('POST', '/config', { processing_delay_ms: 3_600_000 });
    // Storage refuses every upload until the user asks to try again.
    await program.service.control('POST', '/scripts', { method: 'POST', path: '/storage/upload', replies: [{ status: 503, count: 0 }] });
    await invoke('cmd_start_recording', { recordingFilename: 'recording_panel', sessionId: session });
    await until('a recording', async () => {
      const s = (await invoke('cmd_get_recording_state')) as Record<string, unknown> | string;
      return typeof s === 'object' && s !== null && 'Recording' in s;
    });
    await invoke('cmd_stop_recording');
    await invoke('cmd_save_recording', { recordingName: 'Panel run' });
    // The first attempt fails; the clock then stands until the test has asked to try again.
    await until('the failed upload', async () => ((await invoke('cmd_get_upload_queue')) as QueueItem[])
      .some((q) => q.metadata.session_id === session && typeof q.status === 'object' && q.status !== null && 'Failed' in q.status), 30_000);
    await program.holdClock();
    await openDashboard(session);
    await main.getByText('try again', { exact: true }).waitFor();
    expect(await heading().textContent()).toBe('Uploading');
    await program.service.control('DELETE', '/scripts');
    await main.getByText('try again', { exact: true }).click();
    program.runClock();
    await main.getByText('Creating Report', { exact: true }).waitFor({ timeout: 30_000 });
    await main.getByText('Recording uploaded and saved').waitFor();
    const queue = (await invoke('cmd_get_upload_queue')) as QueueItem[];
    expect(queue.filter((q) => q.metadata.session_id === session)).toEqual([]);

    await program.service.control('POST', `/sessions/${session}/flags`, { report_content: true });
    // From here the page's time moves only when the test moves it.
    await main.clock.pauseAt((await main.evaluate(() => Date.now())) + 100);
    await main.clock.runFor(3_000);
    await main.getByText('Report Complete', { exact: true }).waitFor();
    await main.getByText('Report not automatically shared').waitFor();
    const banner = main.locator('.report-ready');
    await banner.getByText(/Your report is complete!/).waitFor();
    // Without the main window's focus the countdown holds.
    await emit('window-focus-changed', { focused: false });
    await main.locator('.report-ready[data-countdown="held"]').waitFor();
    await main.clock.runFor(15_000);
    expect(new URL(main.url()).pathname).toBe(`/dashboard/${session}/transcript`);
    await emit('window-focus-changed', { focused: true });
    await main.locator('.report-ready[data-countdown="running"]').waitFor();
    await main.clock.runFor(8_000);
    expect(new URL(main.url()).pathname).toBe(`/dashboard/${session}/transcript`);
    await main.clock.runFor(2_000);
    await until('the report page', () => new URL(main.url()).pathname === `/report/${session}`);
    expect(new URL(main.url()).searchParams.get('report_show_redirected_banner')).toBe('true');
  });

  it('sends title edits of the running recording to the service', async () => {
    // Recorded the way a user does it: the header's record button through the page's flow.
    await main.clock.resume();
    await main.getByRole('button', { name: 'Record', exact: true }).click();
    await main.getByRole('dialog').filter({ hasText: 'Recording Consent Reminder' })
      .getByRole('button', { name: 'Start Recording' }).click();
    await until('the live dashboard', () => /^\/dashboard\/[^/]+\/transcript$/.test(new URL(main.url()).pathname));
    const session = new URL(main.url()).pathname.split('/')[2];
    const field = main.getByLabel('Recording title');
    await field.fill('Renamed <b>meeting</b>');
    await until('the new title', async () => ((await program.service.control<{ title: string }>('GET', `/sessions/${session}`)).title
      === 'Renamed <b>meeting</b>'));
    await main.getByRole('button', { name: 'Stop' }).click();
    await main.getByRole('button', { name: 'Record', exact: true }).waitFor({ timeout: 30_000 });
  });

  it('deletes without the dialog after "Don\'t show this again"', async () => {
    for (const id of ['del-1', 'del-2']) await program.service.control('POST', '/sessions', { id, processing_status: 'pending' });
    await openDashboard('del-1');
    await main.getByLabel('Delete recording').click();
    await main.getByText('Delete Recording?').waitFor();
    await main.getByLabel("Don't show this again").check();
    await main.getByRole('button', { name: 'Cancel' }).click();
    expect(await main.getByText('Delete Recording?').count()).toBe(0);
    await openDashboard('del-2');
    await main.getByLabel('Delete recording').click();
    await until('the home page', () => new URL(main.url()).pathname === '/home');
    await main.getByText('Recording deleted successfully!').waitFor();
    await expect(program.service.control('GET', '/sessions/del-2')).rejects.toThrow(/404/);
    await program.service.control('GET', '/sessions/del-1');
  });

  it('ends on a participant\'s opt-out and goes home', async () => {
    await program.service.control('POST', '/sessions', { id: 'opt-1' });
    await openDashboard('opt-1');
    await heading().waitFor();
    await program.service.control('POST', '/sessions/opt-1/flags', { opt_out: true });
    await main.clock.runFor(3_000);
    await until('the home page', () => new URL(main.url()).pathname === '/home');
    await main.getByText('This recording has ended and the data will be deleted.').waitFor();
  });

  it('draws the live transcript, markup as text, with superseded fragments dropped', async () => {
    await program.service.control('POST', '/sessions', { id: 'live-1' });
    await openDashboard('live-1');
    const words = (text: string, start: number) => text.split(' ').map((w, i) => ({ word: ` ${w} `, startTimeMs: start + i, endTimeMs: start + i + 1 }));
    const message = (type: string, id: string, text: string, start: number) =>
      ({ type, data: { id, speaker: 'Ana', startTimeMs: start, endTimeMs: start + 900, words: words(text, start) } });
    await emit('broadcast-transcript', message('partial', 't1', 'good morn', 0));
    await emit('broadcast-transcript', message('turn', 't1', 'good morning <img src=x onerror=alert(1)>', 0));
    await emit('broadcast-transcript', message('partial', 't2', 'next up', 2000));
    await main.getByText('good morning <img src=x onerror=alert(1)>', { exact: true }).waitFor();
    await main.getByText('next up', { exact: true }).waitFor();
    expect(await main.locator('.transcript img').count()).toBe(0);
    expect(await main.getByText('good morn', { exact: true }).count()).toBe(0);
  });
});
