// The page of each notification type: its content, texts, buttons and menu.
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../lib/bridge';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { settingsCache } from '../lib/settings';
import { Card, dismissNow, manageNotifications, openHome, toMain, trackAction, trackNotification,
         type CardAnalytics, type MenuEntry } from './Card';
import { KINDS, platformName, reminderDescription, UNKNOWN, type NotificationContent } from './types';
import { useNotificationContent } from './useNotification';

export const ORCHESTRATOR_GATE = 'desktop_recording_flow_orchestrator';
export const JOIN_RECORD_DELAY_MS = 1_200;

// desktop_notification_shown, once, when `show` first holds.
function useShown(a: CardAnalytics | null, show: boolean): void {
  const sent = useRef(false);
  useEffect(() => {
    if (!show || !a || sent.current) return;
    sent.current = true;
    trackNotification(a, 'desktop_notification_shown');
  }, [a, show]);
}

function startRecording(data: Record<string, unknown>): void {
  void openHome().then(() => toMain('external-start-recording', data)).then(() => dismissNow());
}

export function IssueAddingPage() {
  const kind = KINDS['issue-adding-tolvex'];
  const content = useNotificationContent(kind);
  const a: CardAnalytics = { type: 'issue-adding-tolvex', context: {} };
  useShown(content && a, content !== null);
  if (!content) return null;
  return (
    <Card kind={kind} analytics={a} iconType="error" title={content.meeting_name ?? ''}
          description="Tolvex couldn't join as an attendee. Record on desktop?" menu={[manageNotifications(a)]}
          primary={{ label: 'Record', run: () => {
            trackAction(a, 'start-recording');
            startRecording({ source: 'issue_adding_tolvex_notification' });
          } }} />
  );
}

export function MeetingDetectedPage() {
  const kind = KINDS['meeting-detected'];
  const content = useNotificationContent(kind);
  const platform = content?.platform ?? 'unknown';
  const a: CardAnalytics = { type: 'meeting-detected',
                             context: { platformDisplayName: content?.platform_display_name ?? null, platform } };
  useShown(content && a, content !== null);
  if (!content) return null;
  return (
    <Card kind={kind} analytics={a} iconType={platform === 'unknown' ? 'default' : platform} title="Meeting Detected"
          description={content.platform_display_name ?? ''} menu={[manageNotifications(a)]}
          primary={{ label: 'Record', run: () => {
            trackAction(a, 'start-recording');
            startRecording({ source: 'meeting_detected_notification', detectedPlatform: content.detected_platform ?? null });
          } }} />
  );
}

export function ReportReadyPage() {
  const kind = KINDS['report-ready'];
  const content = useNotificationContent(kind);
  const a: CardAnalytics = { type: 'report-ready', context: { reportId: content?.id ?? null } };
  useShown(content && a, content !== null);
  if (!content) return null;
  return (
    <Card kind={kind} analytics={a} iconType="default" title={content.meeting_name ?? ''}
          description="Your report is ready!" menu={[manageNotifications(a)]}
          primary={{ label: 'View Report', run: () => {
            trackAction(a, 'view-report');
            void toMain('open-desktop-page', { pageRoute: '/report/' + (content.id ?? '') }).then(() => dismissNow());
          } }} />
  );
}

export function RecordingReminderPage() {
  const kind = KINDS['recording-reminder'];
  const content = useNotificationContent(kind);
  // null: not read yet; the reminder waits for the setting.
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const handled = useRef(false);
  useEffect(() => {
    if (!content || handled.current) return;
    handled.current = true;
    settingsCache.get()
      .then((s) => s.recording_reminder_notifications !== false)
      .catch(() => true)
      .then((on) => {
        if (!on) {
          invoke('cmd_acknowledge_recording_reminder')
            .catch((e) => log.error('failed to acknowledge recording reminder', errorText(e)))
            .then(() => dismissNow());
        }
        setEnabled(on);
      });
  }, [content]);
  const reason = content?.reminder_reason ?? 'silence';
  const endDetected = reason === 'meeting-app-closed';
  const a: CardAnalytics = { type: endDetected ? 'meeting-end-detected' : 'recording-reminder',
                             context: { reminderReason: reason },
                             ...(endDetected ? { detectedPlatform: content?.detected_platform ?? null } : {}) };
  useShown(content && a, content !== null && enabled === true);
  if (!content || enabled !== true) return null;
  const stop = async () => {
    trackAction(a, 'stop-recording');
    const call = gates.check(ORCHESTRATOR_GATE)
      ? invoke('cmd_signal_recording_stop', { source: 'recording_reminder_notification' })
      : invoke('cmd_stop_recording', { detachedPlatform: content.detected_platform ?? null });
    await call.catch((e) => log.error('failed to stop recording from reminder', errorText(e)));
    await dismissNow();
  };
  const keepGoing = async () => {
    trackAction(a, 'continue-recording');
    await invoke('cmd_acknowledge_recording_reminder')
      .catch((e) => log.error('failed to acknowledge recording reminder', errorText(e)));
    await dismissNow();
  };
  return (
    <Card kind={kind} analytics={a} iconType="default" title="Stop Recording?" description={reminderDescription(content)}
          menu={[{ label: 'Continue Recording', run: () => void keepGoing() }, manageNotifications(a)]}
          primary={{ label: 'Stop Recording', run: () => void stop() }} />
  );
}

export function JoinAndStartPage() {
  const kind = KINDS['join-and-start-meeting'];
  const content = useNotificationContent(kind);
  const platform = content?.platform ?? 'unknown';
  const known = platform !== 'unknown';
  const optIn = content?.opt_in === true;
  const active = content?.is_current_recording_active === true;
  const hidden = optIn && !known;
  const a: CardAnalytics = { type: 'join-and-start', context: { platform, optIn, currentRecordingActive: active } };
  useEffect(() => { if (content && hidden) void dismissNow(); }, [content, hidden]);
  useShown(content && a, content !== null && !hidden);
  // A later start's timer is dropped with the page.
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => { for (const t of timers.current) clearTimeout(t); }, []);
  if (!content || hidden) return null;

  const link = content.meeting_links?.[0] ?? '';
  const group = content.user_event_group ?? null;
  const prompt = (intent: Record<string, unknown>) => {
    trackAction(a, 'prior-recording-prompt-requested');
    void toMain('request-stop-prior-recording-confirm', { intent }).then(() => dismissNow());
  };
  const openLink = () => invoke('plugin:opener|open_url', { url: link }).then(() => true, (e) => {
    log.error('Failed to open meeting link', errorText(e));
    return false;
  });
  const recordData = { source: 'join_and_start_meeting_notification', associatedEvent: group };
  const record = () => {
    trackAction(a, 'record-and-open-tolvex');
    if (active) prompt({ type: 'record-and-open-tolvex', user_event_group: group });
    else startRecording(recordData);
  };
  const joinOnly = () => {
    trackAction(a, 'join-without-tolvex');
    if (active) { prompt({ type: 'join-meeting-without-tolvex', meeting_link: link }); return; }
    void openLink().then((opened) => { if (opened) void dismissNow(); });
  };
  const joinAndRecord = () => {
    trackAction(a, 'join-and-record');
    if (active) { prompt({ type: 'join-and-record-and-nav-tolvex', meeting_link: link, user_event_group: group }); return; }
    void openLink().then((opened) => {
      if (opened) timers.current.push(setTimeout(() => startRecording(recordData), JOIN_RECORD_DELAY_MS));
    });
  };

  let primary: { label: string; run: () => void };
  let menu: MenuEntry[];
  if (optIn) {
    primary = { label: 'Join Meeting', run: joinOnly };
    menu = [manageNotifications(a)];
  } else if (known) {
    primary = { label: 'Join & Record', run: joinAndRecord };
    menu = [{ label: 'Join Without Recording', run: joinOnly }, 'divider', manageNotifications(a)];
  } else {
    primary = { label: 'Start Recording', run: record };
    menu = [manageNotifications(a)];
  }
  return (
    <Card kind={kind} analytics={a} iconType={known ? platform : 'default'} title={content.meeting_name ?? ''}
          description={known ? `${platformName(platform)} • Starts in 1 minute ` : 'Starts in 1 minute'}
          primary={primary} menu={menu} />
  );
}

export function UnknownPage() {
  const content = useNotificationContent(UNKNOWN);
  useEffect(() => {
    if (content) invoke('dismiss_notification', { source: 'unknown notification' }).catch(() => {});
  }, [content]);
  return null;
}

export type { NotificationContent };
