// The settings record for a component: read through the window's cache and replaced
// by every "app-settings-changed".
import { useCallback, useEffect, useState } from 'react';
import { listen } from '../lib/bridge';
import { log } from '../lib/logger';
import { settingsCache, type Settings } from '../lib/settings';

export interface AppSettings {
  settings: Settings | null;
  // Writes one key; on failure the shown record goes back to the stored one and false is answered.
  set(key: string, value: unknown): Promise<boolean>;
}

export function useAppSettings(): AppSettings {
  const [settings, setSettings] = useState<Settings | null>(null);
  useEffect(() => {
    let alive = true;
    settingsCache.get().then((s) => { if (alive) setSettings(s); })
      .catch((e) => log.error('Failed to load app settings', e));
    const un = listen<Settings>('app-settings-changed', (e) => { if (alive) setSettings(e.payload); });
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, []);
  const set = useCallback(async (key: string, value: unknown) => {
    try {
      await settingsCache.set(key, value);
      setSettings((s) => ({ ...(s ?? {}), [key]: value }));
      return true;
    } catch (e) {
      log.error('Failed to set app setting', e);
      const stored = await settingsCache.get().catch(() => null);
      if (stored) setSettings(stored);
      return false;
    }
  }, []);
  return { settings, set };
}
