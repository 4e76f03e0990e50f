import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { Toasts, toast } from '../components/Toasts';
import { gates } from '../lib/gates';
import { clearRequestCache } from '../lib/http';
import { settingsCache } from '../lib/settings';
import { forgetConsentLocation } from './consent';
import { RecordingFlowProvider } from './flow';
import { RecordControls } from './HeaderControls';
import { PendingReports } from './PendingReports';
import { DisclosureTakeover } from './DisclosureTakeover';
import { HomePage } from '../pages/Home';
import { enableAnalytics, serveHttp, tracked } from './testing';

function Where() { return <output aria-label="path">{useLocation().pathname}</output>; }

function renderFlow(orchestrated: boolean, path = '/home') {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <RecordingFlowProvider orchestrated={orchestrated}>
        <RecordControls />
        <Routes><Route path="*" element={<Where />} /></Routes>
      </RecordingFlowProvider>
      <Toasts />
    </MemoryRouter>);
}

function grantAll() {
  const b = bridge();
  b.handle('cmd_get_permissions_gathered_state', () => ({ microphone: true, system: true }));
  b.handle('cmd_check_permissions', () => ({ microphone_granted: true, system_audio_granted: true }));
}

const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd);

beforeEach(() => { enableAnalytics(); bridge().handle('cmd_get_recording_state', () => 'Idle'); });
afterEach(() => {
  bridge().reset(); settingsCache.invalidate(); clearRequestCache(); forgetConsentLocation(); vi.useRealTimers();
  for (const t of toast.all()) toast.close(t.id);
  (gates as any).experiments = {};
  delete (window as any).__TOLVEX_STAGE__;
});

describe('the header record button and the consent reminder (legacy flow)', () => {
  it('runs a start asked for before the gates chose the flow once they have', async () => {
    grantAll();
    bridge().handle('cmd_create_desktop_session', () => 'sess-early');
    let answer: () => void = () => {};
    vi.spyOn(gates, 'ready').mockReturnValue(new Promise<void>((r) => { answer = r; }));
    render(
      <MemoryRouter initialEntries={['/home']}>
        <RecordingFlowProvider><RecordControls /></RecordingFlowProvider>
      </MemoryRouter>);
    fireEvent.click(await screen.findByRole('button', { name: 'Record' }));
    await new Promise((r) => setTimeout(r, 20));
    expect(calls('cmd_create_desktop_session')).toHaveLength(0);
    await act(async () => { answer(); });
    await waitFor(() => expect(calls('cmd_create_desktop_session')).toHaveLength(1));
    vi.restoreAllMocks();
  });

  it('labels the button by experiment', async () => {
    (gates as any).experiments = { desktop_record_button_label: { variant: 'variant_c' } };
    renderFlow(false);
    expect(await screen.findByRole('button', { name: 'New Recording' })).toBeTruthy();
  });

  it('starts from the header, shows the country text for an Australian sign-in, and a cancel deletes the session', async () => {
    grantAll();
    bridge().handle('cmd_create_desktop_session', () => 'sess-1');
    const http = serveHttp({ '/users/me/login-sessions': [{ ip_country: 'US', ip_region: 'tx' }, { ip_country: 'AU' }],
                             '/sessions/sess-1': () => ({ status: 204 }) });
    renderFlow(false);
    fireEvent.click(await screen.findByRole('button', { name: 'Record' }));
    const dialog = await screen.findByRole('dialog');
    expect(screen.getByText('Starting Recording...')).toBeTruthy();
    await within(dialog).findByText(/It looks like you’re in an all-party consent country which means this is required by law\./);
    expect(within(dialog).getByText(/opt out here: https:\/\/127\.0\.0\.1:1\/opt-out\/sess-1\. For more information, see https:\/\/127\.0\.0\.1:1\/privacy\./))
      .toBeTruthy();
    expect(tracked()[0]).toMatchObject({ event: 'desktop_record_button_clicked', properties: { source: 'banner_record_button' } });
    fireEvent.click(within(dialog).getByLabelText('Always remind me before recording'));
    await waitFor(() => expect(calls('set_app_setting')[0]?.args).toEqual({ key: 'show_recording_consent_modal', value: false }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(http.some((r) => r.method === 'DELETE' && r.path === '/sessions/sess-1')).toBe(true));
    expect(await screen.findByRole('button', { name: 'Record' })).toBeTruthy();
    expect(tracked().map((t) => t.event)).toEqual(expect.arrayContaining([
      'desktop_disclosure_modal_reminder_toggle_unchecked', 'desktop_disclosure_modal_canceled']));
  });

  it('shows the general text without a location, and the copy button says "Copied!" for a second', async () => {
    grantAll();
    bridge().handle('cmd_create_desktop_session', () => 'sess-2');
    serveHttp({ '/users/me/login-sessions': [{ ip_country: 'Canada', ip_region: 'ca' }] });
    Object.assign(navigator, { clipboard: { writeText: vi.fn(async () => {}) } });
    renderFlow(false);
    fireEvent.click(await screen.findByRole('button', { name: 'Record' }));
    const dialog = await screen.findByRole('dialog');
    await within(dialog).findByText(/In some places, consent is required by law\./);
    vi.useFakeTimers();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Copy' }));
    expect(within(dialog).getByRole('button', { name: 'Copied!' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(within(dialog).getByRole('button', { name: 'Copy' })).toBeTruthy();
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith(expect.stringContaining('I’m using Tolvex to record'));
  });
});

describe('the orchestrated header and permissions modal', () => {
  it('asks for missing permissions, tracks the modal, and aborts or completes through the orchestrator', async () => {
    const b = bridge();
    let step: string | null = 'RequestPermissions';
    b.handle('cmd_get_orchestrator_recording_state', () => (step ? { current_step: step, recording_state: {} } : null));
    b.handle('cmd_get_permissions_gathered_state', () => ({ microphone: false, system: true }));
    b.handle('cmd_check_permissions', () => ({ microphone_granted: false, system_audio_granted: true }));
    renderFlow(true);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Recording Permissions Required')).toBeTruthy();
    await waitFor(() => expect(within(dialog).getByRole('button', { name: 'Granted' })).toBeTruthy());
    expect((within(dialog).getByRole('button', { name: 'Start Recording' }) as HTMLButtonElement).disabled).toBe(true);
    expect(tracked()).toEqual([{ event: 'permission_modal_shown', properties: { permissionType: 'microphone', trigger: 'record_button' } }]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(calls('cmd_abort_recording_permissions')).toHaveLength(1));
    expect(tracked().slice(1)).toEqual([
      { event: 'desktop_sys_permissions_modal_canceled', properties: {} },
      { event: 'permission_modal_abandoned', properties: { permissionType: 'microphone' } }]);
    // The grant: the row polls until the microphone reads as granted, then the modal completes.
    b.handle('cmd_get_permissions_gathered_state', () => ({ microphone: true, system: true }));
    b.handle('cmd_check_permissions', () => ({ microphone_granted: true, system_audio_granted: true }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Grant Access' }));
    await waitFor(() => expect(within(dialog).getAllByRole('button', { name: 'Granted' })).toHaveLength(2));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Start Recording' }));
    await waitFor(() => expect(calls('cmd_complete_recording_permissions')).toHaveLength(1));
    step = null;
    b.fire('recording-orchestrator-state-changed', null);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('shows the recording controls: dashboard link, waveform, elapsed time, a stop that stays busy, the microphone menu', async () => {
    const b = bridge();
    const start = Date.now() - 65_000;
    b.handle('cmd_get_orchestrator_recording_state', () => ({ current_step: 'Recording',
      recording_state: { session: { Online: 's1' }, recording_start_time: start, recording_file_paths: ['/r/a.wav'] } }));
    b.handle('cmd_get_audio_spectrum', () => [0.5, 1, 0.2, 0, 0.9, 0.3, 0.3, 0.3, 0.3, 0.3, 0.7, 0.7]);
    b.handle('cmd_list_audio_inputs', () => [{ id: 'a', name: 'Built-in', isSelected: true, isDefault: true },
                                             { id: 'b', name: 'Headset', isSelected: false, isDefault: false }]);
    b.handle('get_app_settings', () => ({ default_audio_input: 'b' }));
    renderFlow(true);
    const stop = await screen.findByRole('button', { name: 'Stop' });
    expect(screen.getByText(/^01:0[5-6]$/)).toBeTruthy();
    const wave = screen.getByRole('img', { name: 'Microphone level' });
    expect(wave.dataset.bands).toBe('10');
    await waitFor(() => expect((wave.children[1] as HTMLElement).style.height).toBe('32px'));
    fireEvent.click(screen.getByRole('button', { name: 'Live Dashboard' }));
    expect(screen.getByLabelText('path').textContent).toBe('/dashboard/s1/transcript');
    expect((screen.getByRole('button', { name: 'Live Dashboard' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(stop);
    await waitFor(() => expect((stop as HTMLButtonElement).disabled).toBe(true));
    expect(calls('cmd_signal_recording_stop').map((c) => c.args)).toEqual([{ source: 'recording_controls' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Recording Settings' }));
    const select = await screen.findByLabelText('Microphone Device') as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe('b'));
    fireEvent.change(select, { target: { value: 'a' } });
    await waitFor(() => expect(calls('set_app_setting').map((c) => c.args)).toEqual([{ key: 'default_audio_input', value: 'a' }]));
    expect(calls('cmd_set_audio_input').map((c) => c.args)).toEqual([{ deviceId: 'a' }]);
  });
});

describe('the quit dialog and the stop-prior prompt', () => {
  it('pre-fills the bare file name, and a failed save returns to the form with the error and "Force Quit"', async () => {
    const b = bridge();
    b.handle('cmd_get_orchestrator_recording_state', () => ({ current_step: 'Recording',
      recording_state: { session: 'Offline', recording_file_paths: ['C:\\Users\\me\\rec\\Team sync.wav'] } }));
    b.handle('cmd_try_quit_while_recording', () => { throw 'disk full'; });
    renderFlow(true);
    await screen.findByRole('button', { name: 'Stop' });
    act(() => b.fire('external-try-quit-while-recording', null));
    const dialog = await screen.findByRole('dialog');
    const field = within(dialog).getByPlaceholderText('Enter a filename') as HTMLInputElement;
    expect(field.value).toBe('Team sync');
    expect(within(dialog).queryByRole('button', { name: 'Force Quit' })).toBeNull();
    fireEvent.change(field, { target: { value: ' my <name> ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save And Quit' }));
    expect(await within(dialog).findByRole('alert')).toHaveProperty('textContent', 'disk full');
    expect(calls('cmd_try_quit_while_recording')[0].args).toEqual({ recordingName: ' my <name> ' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Force Quit' }));
    expect(calls('cmd_force_quit')).toHaveLength(1);
  });

  it('shows "Saving..." with "Force Quit" while the save runs', async () => {
    const b = bridge();
    b.handle('cmd_get_orchestrator_recording_state', () => null);
    b.handle('cmd_try_quit_while_recording', () => new Promise(() => {}));
    renderFlow(true);
    act(() => b.fire('external-try-quit-while-recording', null));
    fireEvent.click(await screen.findByRole('button', { name: 'Save And Quit' }));
    expect(await screen.findByText('Saving... The app will close when finished')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Force Quit' }));
    expect(calls('cmd_force_quit')).toHaveLength(1);
  });

  it('stops, then records from the home page; a failed stop does nothing more', async () => {
    const b = bridge();
    b.handle('cmd_get_orchestrator_recording_state', () => null);
    renderFlow(true);
    const group = { id: 'g7', title: 'Next' };
    act(() => b.fire('request-stop-prior-recording-confirm', { intent: { type: 'record-and-open-tolvex', user_event_group: group } }));
    expect(await screen.findByText('Stop your current recording?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Stop & Join' }));
    await waitFor(() => expect(calls('plugin:event|emit')).toHaveLength(2));
    expect(calls('cmd_signal_recording_stop')[0].args).toEqual({ source: 'stop_prior_recording_prompt' });
    expect(calls('plugin:event|emit').map((c) => c.args)).toEqual([
      { event: 'open_main_window_and_emit_event', payload: { event: 'open-desktop-page', data: { pageRoute: '/home' } } },
      { event: 'external-start-recording', payload: { source: 'join_and_start_meeting_notification', associatedEvent: group } }]);
    b.calls.length = 0;
    b.handle('cmd_signal_recording_stop', () => { throw 'no recording'; });
    act(() => b.fire('request-stop-prior-recording-confirm', { intent: { type: 'join-meeting-without-tolvex', meeting_link: 'https://m/x' } }));
    fireEvent.click(await screen.findByRole('button', { name: 'Stop & Join' }));
    await waitFor(() => expect(calls('plugin:log|log').some((c) => c.args.message === 'failed to signal stop for prior recording')).toBe(true));
    expect(calls('plugin:opener|open_url')).toHaveLength(0);
  });
});

describe('the pending reports widget', () => {
  const queue = [
    { id: 'q1', status: 'Pending', frames_pending: false, metadata: { user_set_title: 'Design review', start_time: '2025-03-04T09:05:07Z' } },
    { id: 'q2', status: { Failed: { error: { error_type: 'GeneralError' } } }, metadata: { start_time: '2025-03-04T10:00:00Z' } },
    { id: 'q3', status: 'Pending', frames_pending: true, metadata: {} },
    { id: 'q4', status: 'Completed', metadata: { user_set_title: 'Done' } },
  ];

  it('lists the unfinished items with their chips, and renames on Enter with the trimmed title', async () => {
    const b = bridge();
    b.handle('cmd_get_upload_queue', () => queue);
    render(<><PendingReports /><Toasts /></>);
    const rows = await screen.findAllByRole('listitem');
    expect(rows.map((r) => r.querySelector('.pending-title')!.textContent + '|' + r.querySelector('.chip')!.textContent)).toEqual([
      'Design review|Pending', expect.stringMatching(/^Desktop Recording .+\|Failed$/), 'Desktop Recording|Uploading']);
    fireEvent.click(within(rows[0]).getByRole('button', { name: 'Edit pending report title' }));
    const input = within(rows[0]).getByLabelText('Pending report title');
    fireEvent.change(input, { target: { value: 'Skipped' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(calls('cmd_rename_pending_upload')).toHaveLength(0);
    fireEvent.click(within(rows[0]).getByRole('button', { name: 'Edit pending report title' }));
    fireEvent.change(within(rows[0]).getByLabelText('Pending report title'), { target: { value: '  Final review ' } });
    fireEvent.keyDown(within(rows[0]).getByLabelText('Pending report title'), { key: 'Enter' });
    await within(rows[0]).findByText('Final review');
    expect(calls('cmd_rename_pending_upload').map((c) => c.args)).toEqual([{ itemId: 'q1', title: 'Final review' }]);
    fireEvent.click(within(rows[1]).getByRole('button', { name: 'Delete pending report' }));
    expect(calls('cmd_delete_pending_upload').map((c) => c.args)).toEqual([{ itemId: 'q2' }]);
    act(() => b.fire('upload-queue-updated', [queue[2]]));
    await waitFor(() => expect(screen.getAllByRole('listitem')).toHaveLength(1));
  });

  it('keeps the old title and says so when the rename fails; a blank title sends nothing', async () => {
    const b = bridge();
    b.handle('cmd_get_upload_queue', () => [queue[0]]);
    b.handle('cmd_rename_pending_upload', () => { throw 'offline'; });
    render(<><PendingReports /><Toasts /></>);
    const row = await screen.findByRole('listitem');
    fireEvent.click(within(row).getByRole('button', { name: 'Edit pending report title' }));
    fireEvent.change(within(row).getByLabelText('Pending report title'), { target: { value: '   ' } });
    fireEvent.blur(within(row).getByLabelText('Pending report title'));
    expect(calls('cmd_rename_pending_upload')).toHaveLength(0);
    fireEvent.click(within(row).getByRole('button', { name: 'Edit pending report title' }));
    fireEvent.change(within(row).getByLabelText('Pending report title'), { target: { value: 'New' } });
    fireEvent.blur(within(row).getByLabelText('Pending report title'));
    expect(await screen.findByText('Failed to save report name while offline')).toBeTruthy();
    expect(within(row).getByText('Design review')).toBeTruthy();
  });
});

describe('the recording notices', () => {
  it('tracks the start and the end of a recording with its length and the meeting', async () => {
    const b = bridge();
    let current: unknown = { current_step: 'Recording', recording_state: { session: { Online: 's1' },
      recording_start_time: Date.now() - 4_000, associated_event: { id: 'g1', title: 'M' } } };
    b.handle('cmd_get_orchestrator_recording_state', () => current);
    renderFlow(true);
    await screen.findByRole('button', { name: 'Stop' });
    current = null;
    act(() => b.fire('recording-orchestrator-state-changed', null));
    await screen.findByRole('button', { name: 'Record' });
    const [started, ended] = tracked();
    expect(started.event).toBe('desktop_recording_started');
    expect(ended.event).toBe('desktop_recording_ended');
    expect(ended.properties).toMatchObject({ wasHost: true, participantCount: 1 });
    expect(ended.properties.durationMs).toBeGreaterThanOrEqual(4_000);
  });

  it('shows the disclosure takeover once per flow, for 5 s, on the running session\'s dashboard', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const b = bridge();
    let current: unknown = { current_step: 'Recording', recording_state: { session: { Online: 's1' } } };
    b.handle('cmd_get_orchestrator_recording_state', () => current);
    const view = render(
      <MemoryRouter initialEntries={['/dashboard/s1/transcript']}>
        <RecordingFlowProvider orchestrated><DisclosureTakeover sessionId="s1" /><DisclosureTakeover sessionId="other" /></RecordingFlowProvider>
      </MemoryRouter>);
    expect(await screen.findByText("You're recording this meeting")).toBeTruthy();
    expect(screen.getAllByText('Live transcript starting…')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(screen.queryByText("You're recording this meeting")).toBeNull();
    view.rerender(
      <MemoryRouter initialEntries={['/dashboard/s1/transcript']}>
        <RecordingFlowProvider orchestrated><DisclosureTakeover sessionId="s1" key="again" /></RecordingFlowProvider>
      </MemoryRouter>);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.queryByText("You're recording this meeting")).toBeNull();
    current = null;
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    current = { current_step: 'Recording', recording_state: { session: { Online: 's1' } } };
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(await screen.findByText("You're recording this meeting")).toBeTruthy();
  });
});

describe('the home page record action', () => {
  it('starts the orchestrated flow with the meeting only', async () => {
    const b = bridge();
    b.handle('cmd_get_orchestrator_recording_state', () => null);
    const group = { id: 'g1', title: 'Planning', start_time: '2025-03-04T09:00:00Z' };
    serveHttp({ '/user-event-groups': [group], '/users/me/metadata': { desktopAppInstalledAt: 'x' } });
    render(<MemoryRouter><RecordingFlowProvider orchestrated><HomePage user={{ id: 1 }} /></RecordingFlowProvider></MemoryRouter>);
    fireEvent.click(await screen.findByRole('button', { name: 'Record meeting' }));
    await waitFor(() => expect(calls('cmd_orchestrate_start_recording').map((c) => c.args)).toEqual([{ associatedEvent: group }]));
  });
});
