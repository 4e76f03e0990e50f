// The feature-gate client: initialised at the gate base through the request path
// (the page may not fetch directly); every gate is false when the service cannot be reached.
import { nativeFetch } from './http';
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

export class Gates {
  private gates: Record<string, boolean> = {};
  private experiments: Record<string, ExperimentParameters> = {};
  private loading: Promise<void> = Promise.resolve();
  private user: { user_id: string; email?: string; app_version: string } = { user_id: '', app_version: 'unknown' };
  initialize(appVersion: string, userId = '', email?: string): Promise<void> {
    this.loading = this.load(appVersion, userId, email);
    return this.loading;
  }
  // Settles once the latest initialisation has (whatever its outcome).
  ready(): Promise<void> { return this.loading; }
  private async load(appVersion: string, userId: string, email?: string): Promise<void> {
    this.user = { user_id: userId, email, app_version: appVersion };
    try {
      const r = await nativeFetch(stage().tracking.gateBaseUrl.replace(/\/+$/, '') + '/initialize', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ client_key: stage().tracking.gateKey, client: 'desktop', stable_id: stableId(),
                               environment: { tier: stage().stage }, user: this.user }),
      });
      const answer = r.ok ? ((await r.json()) as { gates?: Record<string, boolean>;
                                                   experiments?: Record<string, ExperimentParameters> }) : {};
      this.gates = answer.gates ?? {};
      this.experiments = answer.experiments ?? {};
    } catch {
      this.gates = {};
      this.experiments = {};
    }
  }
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
