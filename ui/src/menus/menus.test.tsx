import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { bridge, serveHttp, type ServedRequest } from '../test/fakeBridge';
import { gates } from '../lib/gates';
import { analytics } from '../lib/telemetry';
import { Toasts, toast } from '../components/Toasts';
import { IDLE_STATE, RecordingFlowContext, type RecordingFlow, type RecordingStep } from '../recording/model';
import { settingsDialog } from '../settings/open';
import { UserMenu, initials } from './UserMenu';
import { AddMenu, isHttpsUrl } from './AddMenu';

const user = { id: 42, firstName: 'Ada King', lastName: 'Lovelace', email: 'ada@example.com' };
let served: ServedRequest[] = [];

function open({ step = 'IDLE' as RecordingStep, orchestrated = false, settings = {} as Record<string, unknown> } = {}) {
  const flow: RecordingFlow = { state: { ...IDLE_STATE, step, sessionId: step === 'IDLE' ? null : 's-1' }, orchestrated,
                                flowId: 1, stopSignalled: false, start: async () => {}, stop: async () => {},
                                abortOptedOut: async () => {} };
  return render(
    <MemoryRouter>
      <RecordingFlowContext.Provider value={flow}>
        <AddMenu />
        <UserMenu user={user} settings={settings} />
        <Toasts />
      </RecordingFlowContext.Provider>
    </MemoryRouter>);
}

const cmds = () => bridge().calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:log') && !c.startsWith('plugin:http')
  && !['cmd_track_mixpanel_event', 'cmd_set_forced_update_blocker', 'set_sentry_user', 'cmd_is_tray_icon_shown'].includes(c));
const item = (name: string) => screen.getByRole('menuitem', { name });

beforeEach(async () => {
  served = serveHttp({ '/telemetry/gates/initialize': { gates: { desktop_report_an_issue: true }, experiments: {} },
                       'DELETE /sessions/s-1': { status: 204 }, 'POST /meetings/assistant': { status: 201, body: {} } });
  await gates.initialize('1.0.0');
  bridge().handle('logout', () => null);
  bridge().calls.length = 0;
});
afterEach(() => { bridge().reset(); for (const t of toast.all()) toast.close(t.id); settingsDialog.close(); });

describe('the user menu', () => {
  it('lists its items by their conditions and opens the settings', async () => {
    open();
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    expect(screen.getAllByText('AL')).toHaveLength(2);
    expect(screen.getAllByRole('menuitem').map((e) => e.textContent)).toEqual([
      'Desktop App Settings', 'Getting Started', 'Take a Tour', 'Open In Browser', 'Help Docs', 'Report an Issue', 'Log Out']);
    fireEvent.click(item('Desktop App Settings'));
    expect(settingsDialog.isOpen).toBe(true);
  });

  it('offers "Quit Tolvex" only while no tray icon is shown, and quits through the tray', async () => {
    let shown = true;
    bridge().handle('cmd_is_tray_icon_shown', () => shown);
    bridge().handle('cmd_quit_app', () => null);
    open();
    const menuButton = screen.getByRole('button', { name: 'User menu' });
    fireEvent.click(menuButton);
    await waitFor(() => expect(bridge().calls.some((c) => c.cmd === 'cmd_is_tray_icon_shown')).toBe(true));
    await act(async () => {});
    expect(screen.queryByRole('menuitem', { name: 'Quit Tolvex' })).toBeNull();
    fireEvent.click(menuButton);
    shown = false;
    fireEvent.click(menuButton);
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Quit Tolvex' }));
    await waitFor(() => expect(cmds()).toEqual(['cmd_quit_app']));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it.each([
    ['opens the folder through the opener', '/home/u/Recordings', [{ path: '/home/u/Recordings' }]],
    ['does nothing for an empty folder', '', []],
  ])('"Open Recording Folder" %s', (_, folder, opened) => {
    open({ settings: { save_recordings_to_computer: true, recording_location: folder } });
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    fireEvent.click(item('Open Recording Folder'));
    expect(bridge().calls.filter((c) => c.cmd === 'plugin:opener|open_path').map((c) => c.args)).toEqual(opened);
  });

  it('logs out at once outside a recording, leaving the stored opt-in alone', async () => {
    analytics.setCollecting(false);
    open();
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    fireEvent.click(item('Log Out'));
    await waitFor(() => expect(cmds()).toEqual(['logout']));
    expect(analytics.collecting).toBe(true);
    expect(bridge().calls.some((c) => c.cmd === 'cmd_set_mixpanel_enabled' || c.cmd === 'set_app_setting')).toBe(false);
  });

  const confirm = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'User menu' }));
    fireEvent.click(item('Log Out'));
    await screen.findByText('Delete Recording to Log Out');
    fireEvent.click(screen.getByRole('button', { name: 'Delete Recording & Log Out' }));
  };

  it('during a legacy recording aborts it, deletes its session, then logs out', async () => {
    open({ step: 'CURRENTLY_RECORDING' });
    await confirm();
    await waitFor(() => expect(cmds()).toEqual(['cmd_abort_recording', 'logout']));
    expect(bridge().calls.find((c) => c.cmd === 'cmd_abort_recording')!.args).toEqual({ reason: 'UserLogOut' });
    expect(served.filter((r) => r.method === 'DELETE').map((r) => r.path)).toEqual(['/sessions/s-1']);
    await waitFor(() => expect(screen.queryByText('Delete Recording to Log Out')).toBeNull());
  });

  it('during an orchestrated recording signals the abort, then logs out', async () => {
    open({ step: 'CURRENTLY_RECORDING', orchestrated: true });
    await confirm();
    await waitFor(() => expect(cmds()).toEqual(['cmd_signal_recording_abort', 'logout']));
    expect(served.some((r) => r.method === 'DELETE')).toBe(false);
  });

  it('while stopping does nothing and keeps the dialog open', async () => {
    open({ step: 'STOPPING_RECORDING' });
    await confirm();
    await act(async () => {});
    expect(cmds()).toEqual([]);
    expect(screen.getByText('Delete Recording to Log Out')).toBeTruthy();
  });

  it('keeps the user signed in when the recording cannot be deleted', async () => {
    bridge().handle('cmd_abort_recording', () => { throw 'no recording'; });
    open({ step: 'CURRENTLY_RECORDING' });
    await confirm();
    await screen.findByText('Failed to delete recording');
    expect(cmds()).toEqual(['cmd_abort_recording']);
    expect(screen.getByText('Delete Recording to Log Out')).toBeTruthy();
  });

  it.each([['Ada Lovelace', undefined, 'AL'], ['Ada', undefined, 'A'], [undefined, 'zed@x.io', 'Z'], ['  ', undefined, '?']])(
    'initials of %s / %s are %s', (name, email, want) => expect(initials(name, email)).toBe(want));
});

describe('the add menu', () => {
  it.each([['https://meet.example/abc', true], ['http://meet.example/abc', false], ['meet.example', false], ['', false]])(
    '%s is an https meeting URL: %s', (url, ok) => expect(isHttpsUrl(url)).toBe(ok));

  it('sends the assistant to an https meeting and refuses anything else', async () => {
    open();
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    fireEvent.click(item('Add to Live Meeting'));
    const field = await screen.findByLabelText('Meeting URL');
    fireEvent.change(field, { target: { value: 'http://meet.example/abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add to Live Meeting' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Error: Please input a valid https URL');
    expect(served.some((r) => r.path === '/meetings/assistant')).toBe(false);
    fireEvent.change(field, { target: { value: 'https://meet.example/abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add to Live Meeting' }));
    await screen.findByText('Tolvex has been added to your meeting.');
    const sent = served.filter((r) => r.path === '/meetings/assistant');
    expect(sent.map((r) => [r.method, JSON.parse(r.body)])).toEqual([['POST', { meeting_url: 'https://meet.example/abc' }]]);
  });

  it('"Upload Recording" opens the reports page of the web application', () => {
    open();
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    fireEvent.click(item('Upload Recording'));
    expect(bridge().calls.find((c) => c.cmd === 'plugin:opener|open_url')!.args.url).toMatch(/\/reports$/);
  });
});
