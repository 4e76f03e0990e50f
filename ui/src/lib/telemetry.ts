// Error reporting and analytics through the native side.
import { invoke } from './bridge';
import { APP_VERSION, stage } from './stage';

export const RELEASE = 'tolvex_desktop@' + APP_VERSION;

const ULID = /[0-7][0-9A-HJKMNP-TV-Z]{25}/;
const UUID = /[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}/;
const DIGITS = /^\d+$/;

// Every "/"-separated piece that holds a ULID or a UUID, or is only digits, becomes "*".
export function scrub(text: string): string {
  return text.split('/').map((piece) => {
    if (DIGITS.test(piece)) return '*';
    const upper = piece.toUpperCase();
    const m = ULID.exec(upper) ?? UUID.exec(upper);
    if (!m) return piece;
    return piece.slice(0, m.index) + '*' + piece.slice(m.index + m[0].length);
  }).join('/');
}

export interface ErrorEvent {
  event_id: string;
  message?: string;
  exception?: { values: { type: string; value: string }[] };
  fingerprint?: string[];
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
  release: string;
  environment: string;
  user?: { id: string } | null;
}

export type ErrorKind = 'api' | 'network' | 'other';

// What a caller adds to one report: tags, extra data and its own grouping.
export interface ErrorDetails { tags?: Record<string, string>; extra?: Record<string, unknown>; fingerprint?: string[] }

export function buildErrorEvent(error: unknown, kind: ErrorKind = 'other', user: string | null = null,
                                details: ErrorDetails = {}): ErrorEvent {
  const id = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const event: ErrorEvent = { event_id: id, release: RELEASE, environment: stage().stage,
                              user: user === null ? null : { id: user } };
  const text = typeof error === 'string' ? scrub(error) : error instanceof Error ? error.message : String(error);
  event.message = text;
  event.exception = { values: [{ type: error instanceof Error ? error.name : 'Error', value: text }] };
  if (kind === 'api') event.fingerprint = ['api_request_error', text];
  if (kind === 'network') event.fingerprint = ['api_request_error', 'network_error', text];
  if (details.tags) event.tags = details.tags;
  if (details.extra) event.extra = details.extra;
  if (details.fingerprint) event.fingerprint = details.fingerprint;
  return event;
}

export function envelope(event: ErrorEvent): string {
  const payload = JSON.stringify(event);
  const header = JSON.stringify({ event_id: event.event_id, sent_at: new Date().toISOString(), dsn: stage().tracking.dsn });
  const item = JSON.stringify({ type: 'event', length: new TextEncoder().encode(payload).length });
  return `${header}\n${item}\n${payload}\n`;
}

// Hands envelopes to the native side until the first failure, then stops
// (logging it once) and still reports success to its caller.
export class ErrorReporter {
  private broken = false;
  private user: string | null = null;
  async capture(error: unknown, kind: ErrorKind = 'other', details: ErrorDetails = {}): Promise<void> {
    if (!stage().tracking.enabled || this.broken) return;
    try {
      await invoke('plugin:sentry|envelope', { envelope: envelope(buildErrorEvent(error, kind, this.user, details)) });
    } catch (e) {
      this.broken = true;
      console.error('error report hand-over failed', e);
    }
  }
  async breadcrumb(breadcrumb: Record<string, unknown>): Promise<void> {
    if (!stage().tracking.enabled || this.broken) return;
    try {
      await invoke('plugin:sentry|breadcrumb', { breadcrumb });
    } catch (e) {
      this.broken = true;
      console.error('error report hand-over failed', e);
    }
  }
  async setUser(id: string | number | null): Promise<void> {
    this.user = id === null ? null : String(id);
    try {
      await invoke('set_sentry_user', { userId: this.user });
    } catch (e) {
      console.error('Failed to set error-reporting user', e);
    }
  }
}

export const errorReporter = new ErrorReporter();

const REDACTED_KEYS = ['q', 'query', 'search', 'access_token', 'refresh_token'];

// The page address with the sensitive query values replaced, or null when it has none.
export function redactedUrl(href: string): string | null {
  const url = new URL(href);
  let found = false;
  for (const key of REDACTED_KEYS) {
    if (url.searchParams.has(key)) { url.searchParams.set(key, 'REDACTED'); found = true; }
  }
  return found ? url.toString() : null;
}

export interface AnalyticsUser {
  id: string | number;
  email?: string | null;
  firstName?: string | null;
  lastName?: string | null;
  createdOn?: string | null;
  preferredReportLanguage?: string | null;
  calendarProvider?: string | null;
}

// The profile properties sent with "people_set"; absent values are left out.
export function profileProperties(user: AnalyticsUser): Record<string, unknown> {
  const name = [user.firstName, user.lastName].filter((p) => p).join(' ');
  const props: Record<string, unknown> = {
    distinct_id: String(user.id), $name: name || undefined, $email: user.email, $created: user.createdOn,
    preferred_language: user.preferredReportLanguage,
    calendar_provider: user.calendarProvider,
  };
  for (const k of Object.keys(props)) if (props[k] === undefined || props[k] === null) delete props[k];
  return props;
}

// The analytics client: events go out only while tracking is enabled and the
// user is opted in (the window's cached answer of cmd_is_mixpanel_enabled; a
// failing answer counts as not opted in).
export class Analytics {
  private identified = new Set<string>();
  private optIn: Promise<boolean> | null = null;
  // The answer once it is in: events then go out at once, in call order.
  private optInKnown: boolean | undefined;
  private lastUser: AnalyticsUser | null = null;

  // Once per window: the super properties, then the opt-in answer.
  async start(): Promise<void> {
    if (!stage().tracking.enabled) return;
    const osVersion = await invoke<string>('plugin:os|version').catch(() => null);
    try {
      await invoke('plugin:mixpanel|register', {
        properties: { user_agent: navigator.userAgent, client_app: 'desktop', os_version: osVersion },
        options: { persistent: true },
      });
    } catch (e) {
      console.error('Failed to register analytics super properties', e);
    }
    await this.optedIn();
  }

  optedIn(): Promise<boolean> {
    this.optIn ??= invoke<boolean>('cmd_is_mixpanel_enabled').then((v) => v === true).catch((e) => {
      console.error('Failed to read the analytics opt-in', e);
      return false;
    }).then((known) => { this.optInKnown = known; return known; });
    return this.optIn;
  }

  // Opting in or out; the cached answer is then asked for again, since the
  // program may keep analytics off whatever the setting says.
  async setOptIn(enabled: boolean): Promise<void> {
    await invoke('cmd_set_mixpanel_enabled', { mixpanelEnabled: enabled });
    this.optIn = null;
    this.optInKnown = undefined;
    if ((await this.optedIn()) && this.lastUser) await this.identify(this.lastUser);
  }

  // The interface's own collection switch (the consent step and the Privacy switch turn
  // it off and on; a log-out turns it back on); the stored opt-in is the native side's.
  collecting = true;
  setCollecting(on: boolean): void { this.collecting = on; }

  async track(event: string, properties: Record<string, unknown> = {}, href = location.href): Promise<void> {
    if (!stage().tracking.enabled || !this.collecting || !(this.optInKnown ?? (await this.optedIn()))) return;
    const props = { ...properties };
    const current = redactedUrl(href);
    if (current) props.$current_url = current;
    try {
      await invoke('cmd_track_mixpanel_event', { eventName: event, properties: props });
    } catch (e) {
      console.error('Failed to track event', e);
    }
  }

  // Identifies a signed-in user once per id, with the profile properties.
  async identify(user: AnalyticsUser): Promise<void> {
    if (!stage().tracking.enabled) return;
    this.lastUser = user;
    const id = String(user.id);
    if (this.identified.has(id) || !(await this.optedIn())) return;
    if (this.identified.has(id)) return;  // identified while the opt-in was read
    this.identified.add(id);
    try {
      await invoke('plugin:mixpanel|identify', { distinctId: id });
      await invoke('plugin:mixpanel|people_set', { prop: profileProperties(user), to: null });
    } catch (e) {
      console.error('Failed to identify user', e);
    }
  }

  page(title = 'Page View'): Promise<void> {
    return this.track(title);
  }
}

export const analytics = new Analytics();
