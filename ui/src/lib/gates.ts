// The feature-gate client: initialised at the gate base through the request path
// (the page may not fetch directly); every gate is false when the service cannot be reached.
import { CANCELLED, nativeFetch } from './http';
import { stage } from './stage';

const STABLE_ID_KEY = 'tolvexGateStableId';

export function stableId(): string | null {
  try {
    let id = localStorage.getItem(STABLE_ID_KEY);
    if (!id) {
      id = crypto.randomUUID();
      localStorage.setItem(STABLE_ID_KEY, id);
    }
    return id;
  } catch {
    return null;
  }
}

export type ExperimentParameters = Record<string, unknown>;

type GateUser = { user_id: string; email?: string; app_version: string };

// How long a sign-in whose user is not yet known holds the gates' answer back (the
// program's own wait for the current user is as long).
export const USER_WAIT_MS = 5_000;

// The gate client's values follow the window's user: initialised at start for the
// signed-out user, then again whenever the signed-in user changes (and back on sign-out).
export class Gates {
  private gates: Record<string, boolean> = {};
  private experiments: Record<string, Record<string, unknown>> = {};
  private user: GateUser = { user_id: '', app_version: 'unknown' };
  private started = false;
  private generation = 0;
  // Whether the latest initialisation has answered, and whether a sign-in still has to name its user.
  private answered = false;
  private awaitingUser: ReturnType<typeof setTimeout> | null = null;
  private settled = false;
  private settle: () => void = () => {};
  private waiting = this.deferred();

  private deferred(): Promise<void> {
    return new Promise<void>((resolve) => { this.settle = resolve; });
  }

  private unsettle(): void {
    if (!this.settled) return;
    this.settled = false;
    this.waiting = this.deferred();
  }

  private settleIfDone(): void {
    if (this.settled || !this.answered || this.awaitingUser !== null) return;
    this.settled = true;
    this.settle();
  }

  private stopAwaitingUser(): void {
    if (this.awaitingUser !== null) clearTimeout(this.awaitingUser);
    this.awaitingUser = null;
  }

  // The first initialisation, with the app version; without a user id it keeps the
  // user already named (the signed-out user unless `identify` came first).
  initialize(appVersion: string, userId?: string, email?: string): Promise<void> {
    this.started = true;
    this.user = userId === undefined ? { ...this.user, app_version: appVersion }
                                     : { user_id: userId, email, app_version: appVersion };
    return this.load();
  }

  // Names the window's user (null: signed out). A different user drops the values
  // held for the previous one (every gate reads false meanwhile) and asks again.
  identify(userId: string | null, email?: string | null): Promise<void> {
    this.stopAwaitingUser();
    const next = { user_id: userId ?? '', email: email ?? undefined, app_version: this.user.app_version };
    if (next.user_id === this.user.user_id && next.email === this.user.email) {
      this.settleIfDone();
      return this.ready();
    }
    this.user = next;
    if (!this.started) return this.ready();
    this.gates = {};
    this.experiments = {};
    return this.load();
  }

  // A sign-in whose user is not known yet: what asks for the gates now waits until
  // the user is named, or at most USER_WAIT_MS, after which the values held count.
  expectUser(): void {
    if (this.user.user_id !== '' || this.awaitingUser !== null) return;
    this.unsettle();
    this.awaitingUser = setTimeout(() => {
      this.awaitingUser = null;
      this.settleIfDone();
    }, USER_WAIT_MS);
  }

  private async load(): Promise<void> {
    const generation = ++this.generation;
    this.answered = false;
    this.unsettle();
    let answer: { gates?: Record<string, boolean>; experiments?: Record<string, Record<string, unknown>> } = {};
    try {
      const r = await nativeFetch(stage().tracking.gateBaseUrl.replace(/\/+$/, '') + '/initialize', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ client_key: stage().tracking.gateKey, client: 'desktop', stable_id: stableId(),
                               environment: { tier: stage().stage }, user: this.user }),
      });
      if (r.ok) answer = (await r.json()) as typeof answer;
    } catch (e) {
      // A sign-out cancels every request of the window, this one too: while it is
      // still the latest, the values for the current user are asked for again.
      if (generation === this.generation && e instanceof Error && e.message === CANCELLED) return this.load();
    }
    // A later initialisation (another user) has taken over: its answer counts.
    if (generation !== this.generation) return this.ready();
    this.gates = answer.gates ?? {};
    this.experiments = answer.experiments ?? {};
    this.answered = true;
    this.settleIfDone();
    return this.ready();
  }

  // Settles once the values for the window's current user have answered (or failed);
  // a promise taken while a change of user is under way settles with the new user's.
  ready(): Promise<void> { return this.waiting; }
  check(name: string): boolean { return this.gates[name] === true; }
  // An experiment's parameters ({} when the service does not know it); the user is in
  // it when its "in_experiment" parameter is true.
  experiment(name: string): ExperimentParameters { return this.experiments[name] ?? {}; }
  inExperiment(name: string): boolean { return this.experiment(name).in_experiment === true; }
  async logEvent(event: string, metadata: Record<string, unknown> = {}): Promise<void> {
    try {
      await nativeFetch(stage().tracking.gateBaseUrl.replace(/\/+$/, '') + '/events', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ client_key: stage().tracking.gateKey, events: [{ event, metadata, user: this.user }] }),
      });
    } catch {
      // The event log is best effort.
    }
  }
}

export const gates = new Gates();
