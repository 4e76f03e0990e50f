// The in-app update offer: one store per window holding the update state, with
// the check and the install the toast, the tray and the settings dialog call.
import { useSyncExternalStore } from 'react';
import { Channel, errorText, invoke } from '../lib/bridge';
import { stage } from '../lib/stage';
import { analytics } from '../lib/telemetry';

// Where a check came from: the start, the periodic timer, the tray ("<payload>_check"),
// the settings dialog, or the re-check once a recording is over.
export type UpdateCheckSource =
  | 'app_load_check' | 'periodic_check' | 'deferred_after_recording' | 'settings' | `${string}_check`;
// Where an install came from: the toast's action or the settings dialog.
export type UpdateInstallSource = 'update_toast' | 'settings' | (string & {});
export type UpdateFailureReason = 'download_failed' | 'install_failed' | 'relaunch_failed';
// How an install ended: the restart was asked for, no update was there any more, or a failure.
export type InstallOutcome = 'restarting' | 'no_update' | UpdateFailureReason;

export interface UpdateState {
  checking: boolean;
  installing: boolean;
  updateAvailable: boolean;
  currentVersion: string;
  newVersion: string;
  error: string | null;
}

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

// What a finished check reports to those watching (the toast presenter).
export interface CheckResult { source: UpdateCheckSource; update: UpdateInfo | null; error: string | null }

type DownloadEvent = { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } } | { event: 'Finished' };

export const INITIAL_UPDATE_STATE: UpdateState = {
  checking: false, installing: false, updateAvailable: false, currentVersion: '', newVersion: '', error: null,
};

export const UNKNOWN_UPDATE_ERROR = 'Unknown error occurred';

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message || UNKNOWN_UPDATE_ERROR;
  const text = e === undefined || e === null ? '' : errorText(e);
  return text || UNKNOWN_UPDATE_ERROR;
}

export class UpdateOffer {
  state: UpdateState = INITIAL_UPDATE_STATE;
  private listeners = new Set<() => void>();
  private checkListeners = new Set<(r: CheckResult) => void>();

  // Updates work only when the build does not disable them.
  get enabled(): boolean { return !stage().flags.updatesDisabled; }

  subscribe(fn: () => void): () => void { this.listeners.add(fn); return () => { this.listeners.delete(fn); }; }
  onChecked(fn: (r: CheckResult) => void): () => void {
    this.checkListeners.add(fn);
    return () => { this.checkListeners.delete(fn); };
  }

  private set(patch: Partial<UpdateState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  // Asks the native updater for a newer release. Never rejects: a failure is kept as the error.
  async check(source: UpdateCheckSource): Promise<UpdateInfo | null> {
    if (!this.enabled) return null;
    this.set({ checking: true, error: null });
    let update: UpdateInfo | null = null;
    let error: string | null = null;
    try {
      update = await invoke<UpdateInfo | null>('plugin:updater|check');
      if (update) this.set({ updateAvailable: true, currentVersion: update.currentVersion, newVersion: update.version });
      else this.set({ updateAvailable: false });
    } catch (e) {
      error = messageOf(e);
      this.set({ error });
    } finally {
      this.set({ checking: false });
    }
    for (const fn of this.checkListeners) fn({ source, update, error });
    return update;
  }

  // Checks again, downloads, installs and restarts into the new version.
  async install(source: UpdateInstallSource): Promise<InstallOutcome> {
    if (!this.enabled) return 'no_update';
    this.set({ error: null });
    let update: UpdateInfo | null;
    try {
      update = await invoke<UpdateInfo | null>('plugin:updater|check');
    } catch (e) {
      return this.fail('download_failed', e, source);
    }
    if (!update) {
      this.set({ updateAvailable: false });
      return 'no_update';
    }
    this.set({ installing: true, updateAvailable: true, currentVersion: update.currentVersion, newVersion: update.version });
    let bytesRid: number;
    try {
      const onEvent = new Channel<DownloadEvent>((m) => { if (m.event === 'Finished') this.set({ installing: false }); });
      bytesRid = await invoke<number>('plugin:updater|download', { rid: update.rid, onEvent });
    } catch (e) {
      return this.fail('download_failed', e, source);
    }
    try {
      await invoke('plugin:updater|install', { updateRid: update.rid, bytesRid });
    } catch (e) {
      return this.fail('install_failed', e, source);
    }
    try {
      await invoke('plugin:process|restart');
    } catch (e) {
      return this.fail('relaunch_failed', e, source);
    }
    this.set({ ...INITIAL_UPDATE_STATE, error: this.state.error });
    return 'restarting';
  }

  clearError(): void { this.set({ error: null }); }

  private fail(reason: UpdateFailureReason, e: unknown, source: UpdateInstallSource): UpdateFailureReason {
    void analytics.track('desktop_update_failed', { reason, newVersion: this.state.newVersion, source });
    this.set({ ...INITIAL_UPDATE_STATE, error: messageOf(e) });
    return reason;
  }
}

export const updateOffer = new UpdateOffer();

export interface UpdateOfferHook extends UpdateState {
  check: (source: UpdateCheckSource) => Promise<UpdateInfo | null>;
  install: (source: UpdateInstallSource) => Promise<InstallOutcome>;
}

// The offer's state for a component, with its two operations.
export function useUpdateOffer(offer: UpdateOffer = updateOffer): UpdateOfferHook {
  const state = useSyncExternalStore((fn) => offer.subscribe(fn), () => offer.state);
  return { ...state, check: (s) => offer.check(s), install: (s) => offer.install(s) };
}
