// The names the recording flow gives: the session title, the recording file name,
// the live dashboard's route and the elapsed-time text.
import { currentLocale } from '../lib/format';
import type { CalendarEvent } from './model';

const two = (n: number) => String(n).padStart(2, '0');

// Local time as "2025-03-04 09:05:07".
export function localTimestamp(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function sessionTitle(d: Date = new Date()): string {
  return 'Desktop Recording ' + localTimestamp(d);
}

// "recording_" (or the meeting's title and "_") and the local time as
// "Mar_04_2025_09_05_07", the month abbreviated in the interface language.
// The title goes out as it is: the native side makes it a safe file name.
export function recordingFilename(event: CalendarEvent | null | undefined, d: Date = new Date(),
                                  locale: string = currentLocale()): string {
  let month: string;
  try {
    month = new Intl.DateTimeFormat(locale, { month: 'short' }).format(d);
  } catch {
    month = new Intl.DateTimeFormat('en', { month: 'short' }).format(d);
  }
  const prefix = event && typeof event.title === 'string' && event.title !== '' ? event.title + '_' : 'recording_';
  return prefix + [month, two(d.getDate()), String(d.getFullYear()), two(d.getHours()), two(d.getMinutes()),
                   two(d.getSeconds())].join('_');
}

// The file name of a path without its folder (either separator) and extension.
export function bareFileName(path: string | null | undefined): string {
  if (!path) return '';
  const base = path.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

// The live dashboard of a session: its id, or "offline" for an offline session.
export function dashboardRoute(sessionId: string | null | undefined): string {
  return `/dashboard/${sessionId ? encodeURIComponent(sessionId) : 'offline'}/transcript`;
}

// "mm:ss", or "hh:mm:ss" from one hour on.
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}
