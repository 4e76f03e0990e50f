// Whether the settings dialog is open: the user menu and the event
// "open-desktop-settings-modal" open it, the dialog closes itself.
import { useSyncExternalStore } from 'react';

let open = false;
const listeners = new Set<() => void>();
function publish(): void { for (const fn of listeners) fn(); }

export const settingsDialog = {
  open(): void { open = true; publish(); },
  close(): void { open = false; publish(); },
  get isOpen(): boolean { return open; },
};

export function useSettingsDialogOpen(): boolean {
  return useSyncExternalStore((fn) => { listeners.add(fn); return () => { listeners.delete(fn); }; }, () => open);
}
