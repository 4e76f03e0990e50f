// Per-user values in the window's local storage: stored under
// "<name>_<user id, or unknown>_production" as JSON.
export function userKey(name: string, userId: string | number | null | undefined): string {
  return `${name}_${userId === null || userId === undefined || userId === '' ? 'unknown' : String(userId)}_production`;
}

export function readUserValue<T>(name: string, userId: string | number | null | undefined): T | null {
  try {
    const text = localStorage.getItem(userKey(name, userId));
    return text === null ? null : (JSON.parse(text) as T);
  } catch {
    return null;
  }
}

export function writeUserValue(name: string, userId: string | number | null | undefined, value: unknown): void {
  try {
    localStorage.setItem(userKey(name, userId), JSON.stringify(value));
  } catch {
    // Storage full or unavailable: the value lasts for this page only.
  }
}
