import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { gates } from '../lib/gates';
import { settingsCache } from '../lib/settings';
import { NotificationRouter } from './NotificationRouter';
import { reminderDescription } from './types';

const emitted = () => bridge().calls.filter((c) => c.cmd === 'plugin:event|emit').map((c) => c.args);
const toMain = () => emitted().filter((e) => e.event === 'open_main_window_and_emit_event').map((e) => e.payload);
const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const tracked = () => calls('cmd_track_mixpanel_event').map((a) => ({ event: a.eventName, ...a.properties }));

let box = { width: 412, height: 150, top: 0 };
beforeEach(() => {
  (window as any).__TOLVEX_STAGE__ = { tracking: { enabled: true } };
  box = { width: 412, height: 150, top: 0 };
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(
    () => ({ ...box, left: 0, right: box.width, bottom: box.top + box.height, x: 0, y: box.top, toJSON: () => ({}) }) as DOMRect);
  settingsCache.replace({});
});
afterEach(() => {
  delete (window as any).__TOLVEX_STAGE__;
  vi.restoreAllMocks(); vi.useRealTimers(); bridge().reset(); settingsCache.invalidate();
});

async function flush() { for (let i = 0; i < 4; i++) await act(async () => { await Promise.resolve(); }); }

// The window at its idle route, routed to `type` and given `data`.
async function show(type: string, data: Record<string, unknown>, { routeFirst = false } = {}) {
  if (routeFirst) {
    // The route comes before the idle page mounted: kept until it does.
    render(<MemoryRouter initialEntries={['/notifications/idle']}><NotificationRouter /></MemoryRouter>);
  } else {
    render(<MemoryRouter initialEntries={['/notifications/idle']}><NotificationRouter /></MemoryRouter>);
    await flush();
  }
  act(() => bridge().fire('set_notification_route', { path: '/notifications/' + type }));
  await flush();
  act(() => bridge().fire('init_notification_content', { data }));
  await flush();
}

describe('the notification window', () => {
  it('announces the router, then each page with its id and width, and shows the card', async () => {
    const cases: [string, string, number][] = [
      ['issue-adding-tolvex', 'issue-adding-tolvex', 412], ['meeting-detected', 'meeting-detected', 448],
      ['join-and-start-meeting', 'upcoming', 412], ['recording-reminder', 'recording-reminder', 412],
      ['report-ready', 'report-ready', 412], ['something-new', 'unknown', 0],
    ];
    for (const [type, id, width] of cases) {
      await show(type, { meeting_name: 'M', platform: 'zoom' });
      expect(emitted().map((e) => e.event).slice(0, 2), type).toEqual(['notification_router_ready', 'notification_ui_ready']);
      expect(emitted()[1].payload).toEqual({ id, width, height: 160 });
      if (id === 'unknown') expect(calls('dismiss_notification')).toEqual([{ source: 'unknown notification' }]);
      else expect(tracked().filter((t) => t.event === 'desktop_notification_shown')).toHaveLength(1);
      cleanup();
      bridge().reset();
      settingsCache.replace({});
    }
  });

  it('keeps a route that came before the idle page mounted, and renders a fresh idle page each time', async () => {
    await show('report-ready', { id: 's-1', meeting_name: 'Weekly' }, { routeFirst: true });
    expect(screen.getByText('Weekly')).toBeTruthy();
    act(() => bridge().fire('set_notification_route', { path: '/notifications/idle' }));
    await flush();
    expect(screen.queryByText('Weekly')).toBeNull();
    act(() => bridge().fire('set_notification_route', { path: '/notifications/report-ready' }));
    await flush();
    expect(screen.queryByText('Weekly')).toBeNull();
    act(() => bridge().fire('init_notification_content', { data: { id: 's-2', meeting_name: 'Daily' } }));
    await flush();
    expect(screen.getByText('Daily')).toBeTruthy();
    expect(emitted().filter((e) => e.event === 'notification_ui_ready')).toHaveLength(2);
    // Announced once, however often the page navigated.
    expect(emitted().filter((e) => e.event === 'notification_router_ready')).toHaveLength(1);
  });

  it('shows a meeting name holding markup as text', async () => {
    await show('report-ready', { id: 's', meeting_name: '<img src=x onerror=alert(1)>' });
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
  });

  it('runs each primary button', async () => {
    const cases: [string, Record<string, unknown>, string, unknown[], unknown][] = [
      ['issue-adding-tolvex', { meeting_name: 'Standup' }, 'Record',
       [{ event: 'open-desktop-page', data: { pageRoute: '/home' } },
        { event: 'external-start-recording', data: { source: 'issue_adding_tolvex_notification' } }], 'start-recording'],
      ['meeting-detected', { platform: 'zoom', platform_display_name: 'Zoom', detected_platform: 'zoom' }, 'Record',
       [{ event: 'open-desktop-page', data: { pageRoute: '/home' } },
        { event: 'external-start-recording', data: { source: 'meeting_detected_notification', detectedPlatform: 'zoom' } }],
       'start-recording'],
      ['report-ready', { id: 's-9', meeting_name: 'Weekly' }, 'View Report',
       [{ event: 'open-desktop-page', data: { pageRoute: '/report/s-9' } }], 'view-report'],
      ['join-and-start-meeting', { platform: 'unknown', meeting_name: 'Sync', user_event_group: { id: 'g' } }, 'Start Recording',
       [{ event: 'open-desktop-page', data: { pageRoute: '/home' } },
        { event: 'external-start-recording', data: { source: 'join_and_start_meeting_notification', associatedEvent: { id: 'g' } } }],
       'record-and-open-tolvex'],
    ];
    for (const [type, data, label, events, action] of cases) {
      await show(type, data);
      fireEvent.click(screen.getByText(label));
      await flush();
      expect(toMain(), type).toEqual(events);
      expect(calls('dismiss_notification'), type).toEqual([undefined]);
      expect(tracked().find((t) => t.event === 'desktop_notification_action_clicked')?.action).toBe(action);
      cleanup();
      bridge().reset();
    }
  });

  it('manages notifications from every menu', async () => {
    await show('meeting-detected', { platform: 'meet', platform_display_name: 'Google Meet' });
    fireEvent.click(screen.getByLabelText('More options'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Manage Notifications' }));
    await flush();
    expect(toMain()).toEqual([{ event: 'open-desktop-settings-modal', data: {} }]);
    expect(calls('dismiss_notification')).toEqual([undefined]);
    const click = tracked().find((t) => t.event === 'desktop_notification_action_clicked')!;
    expect(click).toMatchObject({ notificationType: 'meeting-detected', action: 'manage-notifications' });
    expect(JSON.parse(click.context)).toEqual({ platformDisplayName: 'Google Meet', platform: 'meet' });
  });

  it('joins and records after 1,200 ms, joins only, and sends the intents during a recording', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const data = { platform: 'zoom', meeting_name: 'Sync', meeting_links: ['https://zoom.us/j/1'], user_event_group: { id: 'g' } };
    await show('join-and-start-meeting', data);
    expect(screen.getByText('Zoom • Starts in 1 minute')).toBeTruthy();
    fireEvent.click(screen.getByText('Join & Record'));
    await flush();
    expect(calls('plugin:opener|open_url')).toEqual([{ url: 'https://zoom.us/j/1' }]);
    act(() => { vi.advanceTimersByTime(1199); });
    expect(toMain()).toEqual([]);
    await act(async () => { vi.advanceTimersByTime(1); });
    await flush();
    expect(toMain().map((e: any) => e.event)).toEqual(['open-desktop-page', 'external-start-recording']);
    expect(calls('dismiss_notification')).toEqual([undefined]);
    cleanup(); bridge().reset();

    // A link the opener refuses: logged, and the card stays.
    await show('join-and-start-meeting', { ...data, meeting_links: ['file:///etc/passwd'] });
    bridge().handle('plugin:opener|open_url', () => { throw new Error('not allowed by scope'); });
    fireEvent.click(screen.getByLabelText('More options'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Join Without Recording' }));
    await flush();
    act(() => { vi.advanceTimersByTime(2000); });
    await flush();
    expect(calls('dismiss_notification')).toEqual([]);
    expect(screen.getByText('Join & Record')).toBeTruthy();
    cleanup(); bridge().reset();

    const intents: [string, Record<string, unknown>, string, unknown][] = [
      ['Join & Record', { platform: 'zoom' }, 'join-and-record',
       { type: 'join-and-record-and-nav-tolvex', meeting_link: 'https://zoom.us/j/1', user_event_group: { id: 'g' } }],
      ['Join Meeting', { platform: 'zoom', opt_in: true }, 'join-without-tolvex',
       { type: 'join-meeting-without-tolvex', meeting_link: 'https://zoom.us/j/1' }],
      ['Start Recording', { platform: 'unknown' }, 'record-and-open-tolvex',
       { type: 'record-and-open-tolvex', user_event_group: { id: 'g' } }],
    ];
    for (const [label, extra, action, intent] of intents) {
      await show('join-and-start-meeting', { ...data, ...extra, is_current_recording_active: true });
      fireEvent.click(screen.getByText(label));
      await flush();
      expect(calls('plugin:opener|open_url'), label).toEqual([]);
      expect(toMain(), label).toEqual([{ event: 'request-stop-prior-recording-confirm', data: { intent } }]);
      expect(tracked().filter((t) => t.event === 'desktop_notification_action_clicked').map((t) => t.action))
        .toEqual([action, 'prior-recording-prompt-requested']);
      expect(calls('dismiss_notification')).toEqual([undefined]);
      cleanup(); bridge().reset();
    }
  });

  it('dismisses an opt-in join with an unknown platform unseen', async () => {
    await show('join-and-start-meeting', { platform: 'unknown', opt_in: true, meeting_name: 'Hidden' });
    expect(screen.queryByText('Hidden')).toBeNull();
    expect(calls('dismiss_notification')).toEqual([undefined]);
    expect(tracked().filter((t) => t.event === 'desktop_notification_shown')).toEqual([]);
  });

  it('stops or keeps the recording from the reminder; failures are logged and still dismiss', async () => {
    bridge().handle('cmd_stop_recording', () => { throw new Error('not recording'); });
    await show('recording-reminder', { detected_platform: 'teams', reminder_reason: 'meeting-app-closed', detached_app: 'Teams' });
    expect(screen.getByText('Your Teams meeting seems to have ended. Want to stop recording?')).toBeTruthy();
    fireEvent.click(screen.getByText('Stop Recording'));
    await flush();
    expect(calls('cmd_stop_recording')).toEqual([{ detachedPlatform: 'teams' }]);
    expect(calls('plugin:log|log').some((l) => l.message === 'failed to stop recording from reminder')).toBe(true);
    expect(calls('dismiss_notification')).toEqual([undefined]);
    const click = tracked().find((t) => t.event === 'desktop_notification_action_clicked')!;
    expect(click).toMatchObject({ notificationType: 'meeting-end-detected', detectedPlatform: 'teams', action: 'stop-recording' });
    cleanup(); bridge().reset();

    vi.spyOn(gates, 'check').mockImplementation((n) => n === 'desktop_recording_flow_orchestrator');
    await show('recording-reminder', {});
    expect(screen.getByText("We haven't detected any audio for a while.")).toBeTruthy();
    fireEvent.click(screen.getByText('Stop Recording'));
    await flush();
    expect(calls('cmd_signal_recording_stop')).toEqual([{ source: 'recording_reminder_notification' }]);
    expect(tracked()[0]).not.toHaveProperty('detectedPlatform');
    cleanup(); bridge().reset();

    bridge().handle('cmd_acknowledge_recording_reminder', () => { throw new Error('gone'); });
    await show('recording-reminder', { reminder_reason: 'calendar-end' });
    fireEvent.click(screen.getByLabelText('More options'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Continue Recording' }));
    await flush();
    expect(calls('cmd_acknowledge_recording_reminder')).toEqual([undefined]);
    expect(calls('plugin:log|log').some((l) => l.message === 'failed to acknowledge recording reminder')).toBe(true);
    expect(calls('dismiss_notification')).toEqual([undefined]);
  });

  it('acknowledges and dismisses a reminder at once while reminders are off', async () => {
    settingsCache.replace({ recording_reminder_notifications: false });
    await show('recording-reminder', { reminder_reason: 'silence' });
    expect(screen.queryByText('Stop Recording?')).toBeNull();
    expect(calls('cmd_acknowledge_recording_reminder')).toEqual([undefined]);
    expect(calls('dismiss_notification')).toEqual([undefined]);
    expect(tracked()).toEqual([]);
  });

  it('words each reminder reason', () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ reminder_reason: 'calendar-end', meeting_name: 'Plan' }, 'The calendar event "Plan" looks over. Stop recording?'],
      [{ reminder_reason: 'calendar-end' }, 'Your meeting time has ended. Stop recording?'],
      [{ reminder_reason: 'meeting-app-closed' }, 'Your meeting seems to have ended. Want to stop recording?'],
      [{ reminder_reason: 'long-recording' }, "You've been recording for a while. Keep going or stop now?"],
      [{ reminder_reason: null }, "We haven't detected any audio for a while."],
    ];
    for (const [content, text] of cases) expect(reminderDescription(content)).toBe(text);
  });

  it('slides out then dismisses with the icon type, by hand or after 60 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await show('meeting-detected', { platform: 'zoom', platform_display_name: 'Zoom' });
    fireEvent.click(screen.getByLabelText('Close'));
    expect(document.querySelector('.notification-card.leaving')).not.toBeNull();
    act(() => { vi.advanceTimersByTime(174); });
    expect(calls('dismiss_notification')).toEqual([]);
    act(() => { vi.advanceTimersByTime(1); });
    expect(calls('dismiss_notification')).toEqual([{ source: 'zoom' }]);
    expect(tracked().at(-1)).toMatchObject({ event: 'desktop_notification_action_clicked', action: 'close' });
    cleanup(); bridge().reset();

    await show('issue-adding-tolvex', { meeting_name: 'X' });
    act(() => { vi.advanceTimersByTime(59_999); });
    expect(calls('dismiss_notification')).toEqual([]);
    act(() => { vi.advanceTimersByTime(1 + 175); });
    expect(calls('dismiss_notification')).toEqual([{ source: 'error' }]);
    expect(tracked().at(-1)).toMatchObject({ event: 'desktop_notification_auto_dismissed', reason: 'timeout',
                                            notificationType: 'issue-adding-tolvex' });
  });

  it('resizes to fit the open menu and back', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await show('report-ready', { id: 's', meeting_name: 'W' });
    box = { width: 411.2, height: 100.4, top: 10 };
    fireEvent.click(screen.getByLabelText('More options'));
    act(() => { vi.advanceTimersByTime(0); });
    // 18 + 10 + 100.4 + 100.4 = 228.8
    expect(calls('resize_notification').at(-1)).toEqual({ notificationId: 'report-ready', width: 412, height: 229 });
    fireEvent.click(screen.getByLabelText('More options'));
    act(() => { vi.advanceTimersByTime(0); });
    expect(calls('resize_notification').at(-1)).toEqual({ notificationId: 'report-ready', width: 412, height: 101 });
  });

  it('sends the card height at once, then from the size observer only when it changed and is above 0', async () => {
    const observers: (() => void)[] = [];
    vi.stubGlobal('ResizeObserver', class { constructor(cb: () => void) { observers.push(cb); } observe() {} disconnect() {} });
    await show('report-ready', { id: 's', meeting_name: 'W' });
    const sent = () => calls('resize_notification');
    // A hidden window's web view may not run the observer until it is shown:
    // the card's height goes out without it.
    expect(sent()).toEqual([{ notificationId: 'report-ready', width: 412, height: 150 }]);
    for (const height of [150, 150, 0, 151.2]) {
      box = { ...box, height };
      act(() => { for (const o of observers) o(); });
    }
    expect(sent()).toEqual([{ notificationId: 'report-ready', width: 412, height: 150 },
                            { notificationId: 'report-ready', width: 412, height: 152 }]);
    vi.unstubAllGlobals();
  });
});
