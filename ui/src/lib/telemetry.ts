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
  release: string;
  environment: string;
  user?: { id: string } | null;
}

export type ErrorKind = 'api' | 'network' | 'other';

export function buildErrorEvent(error: unknown, kind: ErrorKind = 'other', user: string | null = null): ErrorEvent {
  const id = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const event: ErrorEvent = { event_id: id, release: RELEASE, environment: stage().stage,
                              user: user === null ? null : { id: user } };
  const text = typeof error === 'string' ? scrub(error) : error instanceof Error ? error.message : String(error);
  event.message = text;
  event.exception = { values: [{ type: error instanceof Error ? error.name : 'Error', value: text }] };
  if (kind === 'api') event.fingerprint = ['api_request_error', text];
  if (kind === 'network') event.fingerprint = ['api_request_error', 'network_error', text];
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
  async capture(error: unknown, kind: ErrorKind = 'other'): Promise<void> {
    if (!stage().tracking.enabled || this.broken) return;
    try {
      await invoke('plugin:sentry|envelope', { envelope: envelope(buildErrorEvent(error, kind, this.user)) });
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

export class Analytics {
  private identified = new Set<string>();
  // The interface's own collection switch (the consent step and the Privacy switch turn
  // it off and on; a log-out turns it back on); the stored opt-in is the native side's.
  collecting = true;
  setCollecting(on: boolean): void { this.collecting = on; }
  async track(event: string, properties: Record<string, unknown> = {}, href = location.href): Promise<void> {
    if (!stage().tracking.enabled || !this.collecting) return;
    const props = { ...properties };
    const current = redactedUrl(href);
    if (current) props.$current_url = current;
    try {
      await invoke('cmd_track_mixpanel_event', { event, properties: props });
    } catch (e) {
      console.error('Failed to track event', e);
    }
  }
  async identify(user: { id: string | number; name?: string; email?: string; created_at?: string }): Promise<void> {
    if (!stage().tracking.enabled) return;
    const id = String(user.id);
    if (this.identified.has(id)) return;
    this.identified.add(id);
    try {
      await invoke('plugin:mixpanel|identify', { distinctId: id });
      await invoke('plugin:mixpanel|people_set', { prop: { distinct_id: id, $name: user.name, $email: user.email,
                                                           $created: user.created_at }, to: undefined });
    } catch (e) {
      console.error('Failed to identify user', e);
    }
  }
  page(title = 'Page View'): Promise<void> {
    return this.track(title);
  }
}

export const analytics = new Analytics();
