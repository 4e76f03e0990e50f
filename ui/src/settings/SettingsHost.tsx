// Mounts the settings dialog (its own chunk, loaded on first open) while it is open.
import { lazy, Suspense, useEffect } from 'react';
import { listen } from '../lib/bridge';
import { settingsDialog, useSettingsDialogOpen } from './open';

const SettingsDialog = lazy(() => import('./SettingsDialog'));

export function SettingsHost() {
  const open = useSettingsDialogOpen();
  useEffect(() => {
    const un = listen('open-desktop-settings-modal', () => settingsDialog.open());
    return () => { void un.then((f) => f()).catch(() => {}); };
  }, []);
  if (!open) return null;
  return <Suspense fallback={null}><SettingsDialog /></Suspense>;
}
