// The facts the post-recording panel works from: the upload queue item of the
// session, the calendar events around it and the suggestion among them.
export type UploadStatus = 'Pending' | 'Uploading' | 'Completed' | { error: unknown };
export interface QueueItem {
  id: string;
  status: UploadStatus;
  frames_pending?: number;
  metadata: { session_id?: string; start_time?: string; end_time?: string | null;
              user_set_title?: string | null; user_event_group_id?: string | null };
}
export interface CalendarEvent { id: string | number; title?: string; start_time?: string; end_time?: string;
                                 attendees?: unknown[] }

export type PostState = 'none' | 'uploading' | 'processing' | 'completed';
export type PanelError = null | 'processing_error' | { errorType: string; [k: string]: unknown };

export function itemOf(queue: QueueItem[] | null | undefined, sessionId: string): QueueItem | undefined {
  return (queue ?? []).find((q) => q?.metadata?.session_id === sessionId);
}

// The panel state a queue item starts in; no item means the upload is done.
export function startState(item: QueueItem | undefined): PostState {
  if (!item) return 'processing';
  if (item.status === 'Pending' || item.status === 'Uploading') return 'uploading';
  if (item.status === 'Completed') return 'processing';
  return 'uploading';
}

export function uploadError(status: UploadStatus): PanelError {
  if (typeof status !== 'object' || status === null) return null;
  const e = status.error;
  if (e && typeof e === 'object' && 'errorType' in e) return e as { errorType: string };
  return { errorType: typeof e === 'string' ? e : 'unknown', detail: e };
}

const ms = (t: string | undefined | null) => (t ? Date.parse(t) : NaN);

// The event that overlaps [start, end] the longest (counted only when positive;
// the first one wins a tie).
export function topSuggestion(events: CalendarEvent[], start: number, end: number): CalendarEvent | null {
  let best: CalendarEvent | null = null;
  let bestOverlap = 0;
  for (const e of events) {
    const s = ms(e.start_time);
    const f = ms(e.end_time);
    if (Number.isNaN(s) || Number.isNaN(f)) continue;
    const overlap = Math.min(f, end) - Math.max(s, start);
    if (overlap > bestOverlap) { best = e; bestOverlap = overlap; }
  }
  return best;
}

// The calendar window the suggestions come from: the day before to the day after.
export function suggestionWindow(start: number): { start_date: string; end_date: string } {
  const day = 86_400_000;
  return { start_date: new Date(start - day).toISOString(), end_date: new Date(start + day).toISOString() };
}
