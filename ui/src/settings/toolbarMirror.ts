// The main layout mirrors `show_toolbar` (on when absent) to the native side whenever it
// differs from the value last sent; the first value after the start is always sent.
import { useEffect } from 'react';
import { invoke } from '../lib/bridge';
import { log } from '../lib/logger';
import type { Settings } from '../lib/settings';

let lastSent: boolean | null = null;

export function mirrorToolbar(settings: Settings | null): void {
  if (!settings) return;
  const show = settings.show_toolbar !== false;
  if (show === lastSent) return;
  lastSent = show;
  invoke(show ? 'show_toolbar' : 'hide_toolbar').catch((e) => log.error('Failed to update the toolbar', e));
}

export function useToolbarMirror(settings: Settings | null): void {
  useEffect(() => { mirrorToolbar(settings); }, [settings]);
}

// For tests: forget what was sent.
export function resetToolbarMirror(): void { lastSent = null; }
