// Sign-in state of the window and the hand-off to the browser.
import { invoke, listen, windowKind, windowLabel } from './bridge';
import { stage } from './stage';
import { log } from './logger';
import { analytics, errorReporter, type AnalyticsUser } from './telemetry';
import { gates } from './gates';
import { cancelAllRequests, clearRequestCache, setApiHost } from './http';

// The signed-in user as the program hands it over (camelCase keys): what
// analytics knows of a user, and the GDPR flag.
export interface User extends AnalyticsUser {
  gdpr?: boolean;
}
// `keyring_unavailable`: the program could not keep the sign-in in the
// keyring, so it lasts until the program quits.
export interface AuthState {
  is_authenticated: boolean; current_user?: User | null; logout_reason?: string; keyring_unavailable?: boolean;
}

export const SIGNUP_WINDOW_MS = 600_000;

export function signInLink(kind: 'signin' | 'signup', ssid: string | null, deviceId: string | null): string {
  const origin = stage().webAppOrigin.replace(/\/+$/, '');
  const q = new URLSearchParams();
  q.append('return_url', origin + '/analytics/desktop/redirect');
  q.append('appView', 'desktopApp');
  q.append('signup_source', 'desktop_app');
  if (ssid) q.append('ssid', ssid);
  if (deviceId) q.append('device_id', deviceId);
  return `${origin}/analytics/${kind}?${q.toString()}`;
}

// The sign-in link could not be handed to a browser; `url` is the link, for the
// user to copy.
export class SignInOpenError extends Error {
  constructor(readonly url: string, readonly cause: unknown) {
    super('the sign-in link could not be opened');
  }
}

// Hands the sign-in (or sign-up) link to the browser; answers the link.
export async function openSignIn(kind: 'signin' | 'signup', ssid: string | null): Promise<string> {
  let deviceId: string | null = null;
  try {
    deviceId = await invoke<string>('get_device_id');
  } catch (e) {
    log.warn('Failed to get device ID:', e);
  }
  const url = signInLink(kind, ssid, deviceId);
  try {
    await invoke('plugin:opener|open_url', { url });
  } catch (e) {
    log.error(kind === 'signin' ? 'Failed to open signin URL:' : 'Failed to open signup URL:', e);
    throw new SignInOpenError(url, e);
  }
  return url;
}

// A page shown in a browser on loopback (the program runs without a display)
// rather than in one of the program's own windows: the link goes to that
// machine's default browser, which may not be the one the user looks at.
export function inBrowserPage(): boolean {
  return location.protocol === 'http:' || location.protocol === 'https:';
}

function normalise(user: User): User {
  return typeof user.id === 'string' && /^\d+$/.test(user.id) ? { ...user, id: Number(user.id) } : user;
}

// Whether a sign-in now is a fresh sign-up: the user was created under ten minutes ago
// and this machine has not said so before.
export function isFreshSignup(user: User, now: number, storage: Storage): boolean {
  if (!user.createdOn) return false;
  const created = Date.parse(user.createdOn);
  if (Number.isNaN(created) || now - created >= SIGNUP_WINDOW_MS) return false;
  return storage.getItem('desktop_signup_success_emitted:' + user.id) === null;
}

type Listener = (s: AuthState) => void;

export class AuthStore {
  state: AuthState = { is_authenticated: false };
  loaded = false;
  private listeners = new Set<Listener>();
  private loggedInOnce = false;
  private selfLogout = false;

  subscribe(fn: Listener): () => void { this.listeners.add(fn); return () => this.listeners.delete(fn); }
  private publish(): void { for (const fn of this.listeners) fn(this.state); }

  async start(now: () => number = Date.now): Promise<void> {
    await listen<AuthState>('auth-state-changed', (e) => { void this.apply(e.payload, now); });
    try {
      const s = await invoke<AuthState>('get_auth_state');
      if (!this.loaded) await this.apply(s, now, false);
    } catch (e) {
      log.error('Failed to load auth state', e);
    }
    this.loaded = true;
    this.publish();
  }

  async apply(s: AuthState, now: () => number = Date.now, fromEvent = true): Promise<void> {
    const was = this.state.is_authenticated;
    // A sign-out ends what the signed-in page had asked for; the start's own
    // signed-out answer leaves the start's requests (the gate client's) alone.
    if (!s.is_authenticated && fromEvent) {
      cancelAllRequests();
      clearRequestCache();
    }
    this.state = { ...s, current_user: s.current_user ? normalise(s.current_user) : s.current_user };
    // The gates follow the user before anyone hears of the change, so that what
    // mounts for the new state waits on that user's values.
    const gateUser = this.state.current_user;
    if (!s.is_authenticated) void gates.identify(null);
    else if (gateUser) void gates.identify(String(gateUser.id), gateUser.email);
    else gates.expectUser();
    this.loaded = true;
    this.publish();
    if (fromEvent) {
      if (s.is_authenticated) {
        try {
          const host = await invoke<string | null>('cmd_get_backend_provided_api_host');
          if (host !== null) setApiHost(host);
        } catch (e) {
          log.error('Failed to get the API host', e);
        }
      } else {
        setApiHost(null);
      }
    }
    const user = this.state.current_user;
    if (s.is_authenticated && user) {
      void errorReporter.setUser(user.id);
      void analytics.identify(user);
      // Every window runs this store; the sign-in is one event, sent by the main window.
      if (!this.loggedInOnce && windowKind(windowLabel()) === 'main') {
        this.loggedInOnce = true;
        void analytics.track('desktop_user_successfully_logs_in', { userId: user.id });
        if (isFreshSignup(user, now(), localStorage)) {
          void analytics.track('desktop_signup_success', { userId: user.id });
          void gates.logEvent('desktop_signup_success', { userId: String(user.id) });
          localStorage.setItem('desktop_signup_success_emitted:' + user.id, '1');
        }
      }
    } else if (!s.is_authenticated && was) {
      this.loggedInOnce = false;
      const reason = this.selfLogout ? 'user_logout' : s.logout_reason ?? 'system_cleared';
      this.selfLogout = false;
      void analytics.track('desktop_app_logged_out', { reason });
    }
  }

  async logout(): Promise<void> {
    this.selfLogout = true;
    try {
      await invoke('logout');
    } catch (e) {
      this.selfLogout = false;
      log.error('Failed to logout:', e);
      throw e;
    }
    await errorReporter.setUser(null);
  }
}

export const auth = new AuthStore();
