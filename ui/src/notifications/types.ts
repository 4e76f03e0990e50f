// The notification types the window shows: route, message identifier, width.
export const TIMEOUT_MS = 60_000;
export const SLIDE_OUT_MS = 175;
export const READY_HEIGHT = 160;

export interface NotificationKind { route: string; id: string; width: number }

export const KINDS: Record<string, NotificationKind> = {
  'issue-adding-tolvex': { route: 'issue-adding-tolvex', id: 'issue-adding-tolvex', width: 412 },
  'meeting-detected': { route: 'meeting-detected', id: 'meeting-detected', width: 448 },
  'join-and-start-meeting': { route: 'join-and-start-meeting', id: 'upcoming', width: 412 },
  'recording-reminder': { route: 'recording-reminder', id: 'recording-reminder', width: 412 },
  'report-ready': { route: 'report-ready', id: 'report-ready', width: 412 },
};
export const UNKNOWN: NotificationKind = { route: '*', id: 'unknown', width: 0 };

// The payload's data as the page reads it (every member may be absent or null).
export interface NotificationContent {
  id?: string | null;
  meeting_name?: string | null;
  platform?: string | null;
  platform_display_name?: string | null;
  detected_platform?: string | null;
  opt_in?: boolean | null;
  meeting_links?: (string | null)[] | null;
  reminder_reason?: string | null;
  detached_app?: string | null;
  user_event_group?: unknown;
  is_current_recording_active?: boolean | null;
}

const PLATFORM_NAMES: Record<string, string> = {
  zoom: 'Zoom', meet: 'Google Meet', teams: 'Microsoft Teams', chrome: 'Google Chrome', safari: 'Safari',
  firefox: 'Firefox', edge: 'Microsoft Edge', discord: 'Discord', slack: 'Slack', facetime: 'FaceTime',
  other: 'Meeting', webex: 'Webex',
};

export function platformName(platform: string): string {
  return PLATFORM_NAMES[platform] ?? platform;
}

export function reminderDescription(content: NotificationContent): string {
  const reason = content.reminder_reason ?? 'silence';
  if (reason === 'calendar-end') {
    return content.meeting_name
      ? `The calendar event "${content.meeting_name}" looks over. Stop recording?`
      : 'Your meeting time has ended. Stop recording?';
  }
  if (reason === 'silence') return "We haven't detected any audio for a while.";
  if (reason === 'meeting-app-closed') {
    return content.detached_app
      ? `Your ${content.detached_app} meeting seems to have ended. Want to stop recording?`
      : 'Your meeting seems to have ended. Want to stop recording?';
  }
  return "You've been recording for a while. Keep going or stop now?";
}
