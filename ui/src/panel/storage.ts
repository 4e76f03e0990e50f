import { auth } from '../lib/auth';

const CONFIRM_KEY = 'deleteRecordingConfirmation';

// Per-user local storage: the name, the user id ("unknown" without one) and the stage.
export function userKey(name: string): string {
  const id = auth.state.current_user?.id;
  return `${name}_${id ?? 'unknown'}_production`;
}

export function deleteConfirmation(): boolean {
  try {
    const v = localStorage.getItem(userKey(CONFIRM_KEY));
    return v === null ? true : JSON.parse(v) !== false;
  } catch {
    return true;
  }
}

export function setDeleteConfirmation(value: boolean): void {
  try { localStorage.setItem(userKey(CONFIRM_KEY), JSON.stringify(value)); } catch { /* storage full or blocked */ }
}
