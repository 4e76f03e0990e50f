import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { bridge, serveHttp } from '../test/fakeBridge';
import { auth } from '../lib/auth';
import { gates } from '../lib/gates';
import { settingsCache } from '../lib/settings';
import { analytics } from '../lib/telemetry';
import { IDLE_STATE, RecordingFlowContext, type RecordingFlow } from '../recording/model';
import { updateOffer } from '../updates/offer';
import SettingsDialog, { settingValueText } from './SettingsDialog';
import { SettingsHost } from './SettingsHost';
import { settingsDialog } from './open';

let stored: Record<string, unknown> = {};

async function setUp({ settings = {} as Record<string, unknown>, gdpr = false, gateValues = {} as Record<string, boolean> } = {}) {
  (window as any).__TOLVEX_STAGE__ = { tracking: { enabled: true } };
  stored = { ...settings };
  serveHttp({ '/telemetry/gates/initialize': { gates: gateValues, experiments: {} } });
  await gates.initialize('1.0.0');
  auth.state = { is_authenticated: true, current_user: { id: 42, gdpr } as never };
  settingsCache.invalidate();
  const b = bridge();
  b.handle('get_app_settings', () => ({ ...stored }));
  b.handle('set_app_setting', (a) => { stored[a.key] = a.value; return null; });
  b.handle('cmd_list_audio_inputs', () => [{ id: 'mic-1', name: 'Desk Mic' }, { id: 'mic-2', name: 'Headset' }]);
  b.handle('plugin:app|version', () => '1.30.2');
}

function open(step: RecordingFlow['state']['step'] = 'IDLE') {
  const flow = { state: { ...IDLE_STATE, step }, orchestrated: false, flowId: 0, stopSignalled: false,
                 start: async () => {}, stop: async () => {}, abortOptedOut: async () => {} };
  return render(<RecordingFlowContext.Provider value={flow}><SettingsDialog /></RecordingFlowContext.Provider>);
}

const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const switchOf = (name: string) => screen.getByRole('switch', { name }) as HTMLInputElement;
const changes = () => calls('cmd_track_mixpanel_event').filter((a) => a.eventName === 'desktop_setting_changed').map((a) => a.properties);

beforeEach(() => { analytics.setCollecting(true); });
afterEach(() => { bridge().reset(); delete (window as any).__TOLVEX_STAGE__; settingsDialog.close(); });

describe('the settings dialog', () => {
  it('shows the defaults for absent keys and writes each row\'s key with its event', async () => {
    await setUp({ settings: { meeting_detected_disabled_apps: ['zoom'] } });
    open();
    await screen.findByText('Desktop App Settings');
    await waitFor(() => expect((screen.getByLabelText('Default Audio Input') as HTMLSelectElement).value).toBe('mic-1'));
    expect(switchOf('Show Active Meeting Toolbar').checked).toBe(true);
    expect(switchOf('Automatically Launch Tolvex on Startup').checked).toBe(false);
    expect((screen.getByLabelText('Theme') as HTMLSelectElement).value).toBe('system');
    const rows: [string, string, unknown][] = [
      ['Automatically Launch Tolvex on Startup', 'autostart', true],
      ['Show Active Meeting Toolbar', 'show_toolbar', false],
      ['Recording Consent Reminder', 'show_recording_consent_modal', false],
      ['Save Recordings to Computer', 'save_recordings_to_computer', true],
      ['Recording Issues', 'issue_adding_tolvex_notifications', false],
      ['Report Ready', 'report_ready_notifications', false],
      ['Join And Start Recording', 'join_and_start_meeting_notifications', false],
      ['Auto-Detect Meetings', 'meeting_detected_notifications', false],
    ];
    for (const [label, key, value] of rows) {
      fireEvent.click(switchOf(label));
      await waitFor(() => expect(stored[key]).toBe(value));
    }
    fireEvent.change(screen.getByLabelText('Theme'), { target: { value: 'dark' } });
    fireEvent.change(screen.getByLabelText('Default Audio Input'), { target: { value: 'mic-2' } });
    await waitFor(() => expect(stored.default_audio_input).toBe('mic-2'));
    expect(stored.theme).toBe('dark');
    await waitFor(() => expect(changes()).toContainEqual({ settingKey: 'autostart', settingValue: 'true' }));
    expect(changes()).toContainEqual({ settingKey: 'theme', settingValue: 'dark' });
    // The sub-settings went with their parents; their stored values stay.
    expect(screen.queryByLabelText('Select an app')).toBeNull();
    expect(stored.meeting_detected_disabled_apps).toEqual(['zoom']);
  });

  it('is a dialog named by its heading, and every field and button in it has a name', async () => {
    // Every row shown: GDPR's Privacy, the folder row and both sub-settings.
    await setUp({ gdpr: true, settings: { save_recordings_to_computer: true, recording_location: '/home/u/R' } });
    open();
    const dialog = await screen.findByRole('dialog', { name: 'Desktop App Settings' });
    await screen.findByLabelText('Select an app');
    await screen.findByRole('switch', { name: 'Product Analytics' });
    const controls = Array.from(dialog.querySelectorAll('input, select, textarea, button'));
    expect(controls.length).toBeGreaterThan(10);
    const named = new Set(['button', 'switch', 'checkbox', 'combobox', 'listbox', 'textbox']
      .flatMap((role) => within(dialog).queryAllByRole(role, { name: /\S/ })));
    expect(controls.filter((c) => !named.has(c as HTMLElement)).map((c) => `${c.tagName} ${c.getAttribute('type') ?? ''} ${c.id}`)).toEqual([]);
  });

  it.each([[['zoom', 'slack'], 'zoom,slack'], [[], ''], [true, 'true'], [false, 'false'], ['dark', 'dark']] as const)(
    'sends %j as "%s"', (value, text) => expect(settingValueText(value as never)).toBe(text));

  it('leaves the shown value as stored when set_app_setting fails', async () => {
    await setUp({ settings: { autostart: false } });
    bridge().handle('set_app_setting', () => { throw 'store is read-only'; });
    open();
    // The title shows before the stored settings have filled the switches in.
    fireEvent.click(await screen.findByRole('switch', { name: 'Automatically Launch Tolvex on Startup' }));
    await waitFor(() => expect(calls('set_app_setting')).toHaveLength(1));
    await act(async () => {});
    expect(switchOf('Automatically Launch Tolvex on Startup').checked).toBe(false);
    expect(changes()).toEqual([]);
  });

  it('chooses the recording folder through the folder chooser; a cancel or a failed chooser change nothing', async () => {
    await setUp({ settings: { save_recordings_to_computer: true, recording_location: '/home/u/Old' } });
    const answers: unknown[] = [null, new Error('no file chooser available'), '/home/u/Recordings'];
    bridge().handle('plugin:dialog|open', () => { const a = answers.shift(); if (a instanceof Error) throw a.message; return a; });
    open();
    await screen.findByText('/home/u/Old');
    for (let i = 0; i < 3; i++) {
      fireEvent.click(screen.getByRole('button', { name: 'Select Directory' }));
      await waitFor(() => expect(calls('plugin:dialog|open')).toHaveLength(i + 1));
    }
    await screen.findByText('/home/u/Recordings');
    expect(calls('plugin:dialog|open')[0]).toEqual({ options: { directory: true } });
    expect(calls('set_app_setting')).toEqual([{ key: 'recording_location', value: '/home/u/Recordings' }]);
    expect(changes()).toEqual([{ settingKey: 'recording_location' }]);

    fireEvent.click(switchOf('Save Recordings to Computer'));
    await waitFor(() => expect(screen.queryByText('Recording Location')).toBeNull());
    expect(stored.recording_location).toBe('/home/u/Recordings');
  });

  it('shows Privacy only to GDPR users; its switch sets the opt-in and the collection without a setting event', async () => {
    await setUp();
    const first = open();
    await screen.findByText('Desktop App Settings');
    expect(screen.queryByText('Privacy')).toBeNull();
    first.unmount();
    await setUp({ gdpr: true, settings: { mixpanel_enabled: true } });
    open();
    fireEvent.click(await screen.findByRole('switch', { name: 'Product Analytics' }));
    await waitFor(() => expect(stored.mixpanel_enabled).toBe(false));
    expect(analytics.collecting).toBe(false);
    expect(changes()).toEqual([]);
  });

  it('follows the gates: the consent reminder without the orchestrator, the permission rows with diarization', async () => {
    await setUp({ gateValues: { desktop_recording_flow_orchestrator: true, desktop_ax_diarization: true } });
    bridge().handle('cmd_get_permissions_gathered_state', () => ({ microphone: true, system: false }));
    bridge().handle('cmd_check_permissions', () => ({ microphone_granted: true, system_audio_granted: false }));
    open();
    await screen.findByText('Transcribe others’ audio in meetings');
    expect(screen.queryByText('Recording Consent Reminder')).toBeNull();
    expect(screen.getByRole('button', { name: 'Grant Access' })).toBeTruthy();
    fireEvent.click(screen.getByText('open system settings'));
    expect(calls('cmd_open_permission_settings')).toEqual([{ pane: 'microphone' }]);
  });

  it('checks for updates: "Up to Date", or "Update and Restart" held back while recording', async () => {
    await setUp();
    bridge().handle('plugin:updater|check', () => null);
    const first = open();
    await screen.findByText('1.30.2');
    fireEvent.click(screen.getByRole('button', { name: 'Check for Updates' }));
    expect((await screen.findByRole('button', { name: 'Up to Date' }) as HTMLButtonElement).disabled).toBe(true);
    first.unmount();
    bridge().handle('plugin:updater|check', () => ({ rid: 1, currentVersion: '1.30.2', version: '9.9.9' }));
    open('CURRENTLY_RECORDING');
    fireEvent.click(await screen.findByRole('button', { name: 'Check for Updates' }));
    const install = await screen.findByRole('button', { name: 'Update and Restart' }) as HTMLButtonElement;
    expect(install.disabled).toBe(true);
    expect(install.parentElement!.title).toBe('Please stop recording before updating');
    expect(updateOffer.state.newVersion).toBe('9.9.9');
  });

  it('holds the forced-update blocker while open, each time it opens', async () => {
    await setUp();
    await act(async () => {});
    bridge().calls.length = 0;
    render(<SettingsHost />);
    for (let i = 0; i < 2; i++) {
      act(() => settingsDialog.open());
      await screen.findByText('Desktop App Settings');
      act(() => settingsDialog.close());
      await waitFor(() => expect(screen.queryByText('Desktop App Settings')).toBeNull());
    }
    act(() => bridge().fire('open-desktop-settings-modal', null));
    await screen.findByText('Desktop App Settings');
    expect(calls('cmd_set_forced_update_blocker').map((a) => a.blocking)).toEqual([true, false, true, false, true]);
  });
});
