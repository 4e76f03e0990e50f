// Whether the support form is open; the user menu opens it.
import { useSyncExternalStore } from 'react';

let open = false;
const listeners = new Set<() => void>();
function publish() { for (const fn of listeners) fn(); }

export function openSupportForm(): void { open = true; publish(); }
export function closeSupportForm(): void { open = false; publish(); }
export function useSupportFormOpen(): boolean {
  return useSyncExternalStore((fn) => { listeners.add(fn); return () => { listeners.delete(fn); }; }, () => open);
}
