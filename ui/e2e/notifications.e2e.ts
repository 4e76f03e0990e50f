// The notification window's page in chromium against the real program: each
// card is driven through test control's `show_notification`, and the native
// notification service routes, sizes, shows and dismisses the window.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { calls, clearCalls, openSpied, toMain, windowOf } from './support/spy';

const GROUP = { id: 'g-1', title: 'Planning', opt_in: false, start_time: '2026-12-27T10:00:00Z',
                end_time: '2026-12-27T10:30:00Z', calendar_event_id: null, meeting_platform: 'zoom',
                meeting_links: ['https://zoom.us/j/42'], attendee_count: 3 };

describe.skipIf(!haveBinaries())('the notification window', () => {
  const program = new Program();
  let page: Page;
  beforeAll(async () => {
    await program.start();
    page = await openSpied(program, 'notification', { clock: true, viewport: { width: 600, height: 600 } });
    await until('the router', async () => (await calls(page, 'emit')).some((c) => c.event === 'notification_router_ready'));
  });
  afterAll(() => program.stop());

  const notificationWindow = () => windowOf(program, 'notification');
  const show = (type: string, data: Record<string, unknown>) =>
    program.control.request({ op: 'show_notification', payload: { type, data } });
  const dismissals = async () => (await calls(page, 'dismiss_notification')).map((c) => c.args);
  const tracked = async () => (await calls(page, 'cmd_track_mixpanel_event')).map((c) => ({ event: c.args.eventName, ...c.args.properties }));
  // Waits for the window to be hidden again and the page back at idle.
  const settled = async () => {
    await until('the window hidden', async () => !(await notificationWindow()).visible);
    await until('the idle page', () => page.evaluate(() => location.pathname === '/notifications/idle'));
  };

  it('announces the card in order with its width, shows the window, and runs every primary button', async () => {
    const cases: { type: string; data: Record<string, unknown>; id: string; width: number; button: string;
                   events: unknown[]; title: string }[] = [
      { type: 'issue-adding-tolvex', data: { meeting_name: 'Standup' }, id: 'issue-adding-tolvex', width: 412,
        button: 'Record', title: 'Standup',
        events: [{ event: 'open-desktop-page', data: { pageRoute: '/home' } },
                 { event: 'external-start-recording', data: { source: 'issue_adding_tolvex_notification' } }] },
      { type: 'meeting-detected', data: { platform: 'zoom', platform_display_name: 'Zoom', detected_platform: 'zoom' },
        id: 'meeting-detected', width: 448, button: 'Record', title: 'Meeting Detected',
        events: [{ event: 'open-desktop-page', data: { pageRoute: '/home' } },
                 { event: 'external-start-recording', data: { source: 'meeting_detected_notification', detectedPlatform: 'zoom' } }] },
      { type: 'report-ready', data: { id: 's-7', meeting_name: 'Weekly' }, id: 'report-ready', width: 412,
        button: 'View Report', title: 'Weekly', events: [{ event: 'open-desktop-page', data: { pageRoute: '/report/s-7' } }] },
      { type: 'join-and-start-meeting', data: { platform: 'unknown', meeting_name: 'Sync', user_event_group: GROUP },
        id: 'upcoming', width: 412, button: 'Start Recording', title: 'Sync',
        events: [{ event: 'open-desktop-page', data: { pageRoute: '/home' } },
                 { event: 'external-start-recording', data: { source: 'join_and_start_meeting_notification', associatedEvent: GROUP } }] },
      { type: 'recording-reminder', data: { reminder_reason: 'calendar-end', meeting_name: 'Plan' }, id: 'recording-reminder',
        width: 412, button: 'Stop Recording', title: 'Stop Recording?', events: [] },
    ];
    for (const c of cases) {
      await clearCalls(page);
      await show(c.type, c.data);
      await page.getByText(c.title, { exact: true }).waitFor();
      await until(`${c.type} shown`, async () => (await notificationWindow()).visible);
      const sent = (await calls(page)).filter((x) => x.cmd === 'emit' || x.cmd === 'resize_notification');
      expect(sent[0], c.type).toMatchObject({ cmd: 'emit', event: 'notification_ui_ready', payload: { id: c.id, width: c.width, height: 160 } });
      expect(sent.slice(1).every((x) => x.cmd === 'resize_notification' && x.args.notificationId === c.id && x.args.width === c.width),
             JSON.stringify(sent)).toBe(true);
      // The window takes the card's width once the program has handled the page's sizes.
      await until(`${c.type} at width ${c.width}`, async () => (await notificationWindow()).width === c.width);
      const shown = (await calls(page, 'cmd_track_mixpanel_event')).filter((t) => t.args.eventName === 'desktop_notification_shown');
      expect(shown).toHaveLength(1);
      await until('the analytics answer', async () => (await calls(page, 'cmd_track_mixpanel_event')).every((t) => t.done));
      expect(shown[0].error).toBeUndefined();
      await page.getByRole('button', { name: c.button }).click();
      await until(`${c.type} dismissed`, async () => (await dismissals()).length === 1);
      expect(await dismissals(), c.type).toEqual([undefined]);
      expect(await toMain(page), c.type).toEqual(c.events);
      await settled();
    }
  });

  it('manages notifications from the menu and resizes for it', async () => {
    await clearCalls(page);
    await show('report-ready', { id: 's-8', meeting_name: 'Menu' });
    await page.getByText('Menu', { exact: true }).waitFor();
    await until('shown', async () => (await notificationWindow()).visible);
    // The window may still be taking the previous card's size: its height is read once it
    // has the size this card asked for last.
    await until('the window at the size the card asked for', async () => {
      const asked = (await calls(page, 'resize_notification')).at(-1)?.args;
      const shown = await notificationWindow();
      return asked !== undefined && shown.width === asked.width && shown.height === asked.height;
    });
    const closedHeight = (await notificationWindow()).height;
    const resizes = async () => (await calls(page, 'resize_notification')).length;
    const before = await resizes();
    await page.getByLabel('More options').click();
    await page.clock.runFor(1);
    // The menu's resize: the card's width, and at least the card's height.
    await until('the menu resize', async () => (await resizes()) > before);
    const opened = (await calls(page, 'resize_notification')).at(-1)!.args;
    expect(opened.width).toBe(412);
    expect(opened.height).toBeGreaterThanOrEqual(closedHeight);
    // The page's clock drives its animation frames, so the click skips the wait for a still element.
    await page.getByRole('menuitem', { name: 'Manage Notifications' }).click({ force: true });
    await until('dismissed', async () => (await dismissals()).length === 1);
    expect(await toMain(page)).toEqual([{ event: 'open-desktop-settings-modal', data: {} }]);
    const click = (await tracked()).find((t) => t.event === 'desktop_notification_action_clicked')!;
    expect(click).toMatchObject({ notificationType: 'report-ready', action: 'manage-notifications' });
    expect(JSON.parse(click.context)).toEqual({ reportId: 's-8' });
    await settled();
  });

  it('dismisses itself after 60 s with desktop_notification_auto_dismissed, by its icon type', async () => {
    await clearCalls(page);
    await show('meeting-detected', { platform: 'teams', platform_display_name: 'Microsoft Teams', detected_platform: 'teams' });
    await page.getByText('Microsoft Teams').waitFor();
    await page.clock.runFor(59_000);
    expect(await dismissals()).toEqual([]);
    await page.clock.runFor(1_000 + 175);
    await until('the automatic dismissal', async () => (await dismissals()).length === 1);
    expect(await dismissals()).toEqual([{ source: 'teams' }]);
    expect((await tracked()).at(-1)).toMatchObject({ event: 'desktop_notification_auto_dismissed', reason: 'timeout',
                                                    notificationType: 'meeting-detected' });
    await settled();
  });

  it('never shows an opt-in join with an unknown platform', async () => {
    await clearCalls(page);
    await show('join-and-start-meeting', { platform: 'unknown', opt_in: true, meeting_name: 'Never', user_event_group: GROUP });
    await until('dismissed', async () => (await dismissals()).length === 1);
    await settled();
    expect(await page.getByText('Never').count()).toBe(0);
    expect((await tracked()).filter((t) => t.event === 'desktop_notification_shown')).toEqual([]);
  });

  it('joins and records 1,200 ms later; during a recording "Join & Record" sends the intent instead', async () => {
    await clearCalls(page);
    const data = { platform: 'zoom', meeting_name: 'Launch', meeting_links: ['https://zoom.us/j/42'], user_event_group: GROUP };
    await show('join-and-start-meeting', data);
    await page.getByText('Zoom • Starts in 1 minute').waitFor();
    await page.getByRole('button', { name: 'Join & Record' }).click();
    await until('the link opened', () => program.opened().includes('https://zoom.us/j/42'));
    await page.clock.runFor(1_100);
    expect(await toMain(page)).toEqual([]);
    await page.clock.runFor(100);
    await until('the start', async () => (await toMain(page)).length === 2);
    expect((await toMain(page))[1]).toEqual({ event: 'external-start-recording',
      data: { source: 'join_and_start_meeting_notification', associatedEvent: GROUP } });
    await settled();

    await clearCalls(page);
    await show('join-and-start-meeting', { ...data, is_current_recording_active: true });
    await page.getByRole('button', { name: 'Join & Record' }).waitFor();
    await page.getByRole('button', { name: 'Join & Record' }).click();
    await until('dismissed', async () => (await dismissals()).length === 1);
    expect(await toMain(page)).toEqual([{ event: 'request-stop-prior-recording-confirm',
      data: { intent: { type: 'join-and-record-and-nav-tolvex', meeting_link: 'https://zoom.us/j/42', user_event_group: GROUP } } }]);
    expect(program.opened().filter((l) => l === 'https://zoom.us/j/42')).toHaveLength(1);
    await settled();
  });

  it('keeps recording from the reminder\'s menu, and joins without recording from the join card\'s', async () => {
    await clearCalls(page);
    await show('recording-reminder', { reminder_reason: 'meeting-app-closed', detached_app: 'Zoom', detected_platform: 'zoom' });
    await page.getByText('Your Zoom meeting seems to have ended. Want to stop recording?').waitFor();
    await page.getByLabel('More options').click();
    await page.getByRole('menuitem', { name: 'Continue Recording' }).click({ force: true });
    await until('dismissed', async () => (await dismissals()).length === 1);
    expect((await calls(page, 'cmd_acknowledge_recording_reminder')).map((c) => c.args)).toEqual([undefined]);
    const click = (await tracked()).find((t) => t.event === 'desktop_notification_action_clicked')!;
    expect(click).toMatchObject({ notificationType: 'meeting-end-detected', detectedPlatform: 'zoom', action: 'continue-recording' });
    await settled();

    await clearCalls(page);
    await show('join-and-start-meeting', { platform: 'meet', meeting_name: 'Review', meeting_links: ['https://meet.example/abc'],
                                           user_event_group: GROUP });
    await page.getByText('Google Meet • Starts in 1 minute').waitFor();
    await page.getByLabel('More options').click();
    await page.getByRole('menuitem', { name: 'Join Without Recording' }).click({ force: true });
    await until('dismissed', async () => (await dismissals()).length === 1);
    expect(program.opened()).toContain('https://meet.example/abc');
    await page.clock.runFor(2_000);
    expect(await toMain(page)).toEqual([]);
    await settled();
  });

  it('reads a reminder without a reason as "silence"; a failed stop is logged and still dismisses', async () => {
    await clearCalls(page);
    await show('recording-reminder', {});
    await page.getByText("We haven't detected any audio for a while.").waitFor();
    await page.getByRole('button', { name: 'Stop Recording' }).click();
    await until('dismissed', async () => (await dismissals()).length === 1);
    const [stop] = await calls(page, 'cmd_stop_recording');
    expect(stop.args).toEqual({ detachedPlatform: null });
    expect(stop.error).toBeDefined();
    await until('the log line', () => program.logText().includes('failed to stop recording from reminder'));
    await settled();
  });

  it('shows a meeting name holding markup as text, and runs no script', async () => {
    await clearCalls(page);
    const name = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>';
    await show('report-ready', { id: 's-9', meeting_name: name });
    await page.getByText(name, { exact: true }).waitFor();
    expect(await page.locator('.notification-card img, .notification-card script').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__ran)).toBeUndefined();
    await page.getByLabel('Close', { exact: true }).click();
    await page.clock.runFor(175);
    await until('dismissed', async () => (await dismissals()).length === 1);
    expect(await dismissals()).toEqual([{ source: 'default' }]);
    await settled();
  });
});
