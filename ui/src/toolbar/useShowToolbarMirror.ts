import { useEffect } from 'react';
import { invoke, listen } from '../lib/bridge';
import { settingsCache, type Settings } from '../lib/settings';

// A stored boolean, true when absent or of another type (as the native readers take it).
export function showToolbarValue(settings: Settings | null | undefined): boolean {
  const value = settings?.show_toolbar;
  return typeof value === 'boolean' ? value : true;
}

// The main layout's mirror of the `show_toolbar` setting: `show_toolbar` or
// `hide_toolbar` whenever the value differs from the last one sent, the
// first value always.
export function useShowToolbarMirror(): void {
  useEffect(() => {
    let alive = true;
    let last: boolean | null = null;
    const apply = (settings: Settings | null | undefined) => {
      if (!alive) return;
      const value = showToolbarValue(settings);
      if (value === last) return;
      last = value;
      invoke(value ? 'show_toolbar' : 'hide_toolbar').catch(() => {});
    };
    const un = listen<Settings>('app-settings-changed', (e) => apply(e.payload));
    settingsCache.get().then(apply, () => apply(null));
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, []);
}
