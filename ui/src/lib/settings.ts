// The window's copy of the settings record.
import { invoke, listen } from './bridge';

export type Settings = Record<string, unknown>;

export class SettingsCache {
  private value: Settings | null = null;
  private pending: Promise<Settings> | null = null;
  private generation = 0;
  get(): Promise<Settings> {
    if (this.value) return Promise.resolve(this.value);
    if (this.pending) return this.pending;
    const gen = this.generation;
    const p = invoke<Settings>('get_app_settings').then((s) => {
      if (gen === this.generation) this.value = s;
      return s;
    }).finally(() => { if (this.pending === p) this.pending = null; });
    this.pending = p;
    return p;
  }
  replace(record: Settings): void { this.generation++; this.pending = null; this.value = record; }
  invalidate(): void { this.generation++; this.pending = null; this.value = null; }
  async set(key: string, value: unknown): Promise<void> {
    await invoke('set_app_setting', { key, value });
    this.invalidate();
  }
  attach(): Promise<unknown> {
    return Promise.all([
      listen<Settings>('app-settings-changed', (e) => this.replace(e.payload)),
      listen('auth-state-changed', () => this.invalidate()),
    ]);
  }
}

export const settingsCache = new SettingsCache();
