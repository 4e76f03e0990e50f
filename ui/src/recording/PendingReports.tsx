// The home page's list of recordings that have not become reports yet.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { toast } from '../components/Toasts';
import { errorText, invoke, listen } from '../lib/bridge';
import { log } from '../lib/logger';

export interface QueueItem {
  id: string;
  status: 'Pending' | 'Uploading' | 'Completed' | Record<string, unknown> | string;
  frames_pending?: boolean | number;
  metadata?: { session_id?: string | null; start_time?: string | null; end_time?: string | null;
               user_set_title?: string | null; user_event_group_id?: string | null };
}

export const RENAME_FAILED = 'Failed to save report name while offline';

function hasError(status: QueueItem['status']): boolean {
  if (!status || typeof status !== 'object') return false;
  if ('error' in status) return true;
  return Object.values(status).some((v) => v !== null && typeof v === 'object' && 'error' in (v as object));
}

export function chipOf(item: QueueItem): 'Failed' | 'Uploading' | 'Pending' {
  if (hasError(item.status)) return 'Failed';
  if (item.status === 'Uploading' || item.frames_pending) return 'Uploading';
  return 'Pending';
}

function startText(start: string | null | undefined): string {
  if (!start) return '';
  const d = new Date(start);
  return Number.isNaN(d.getTime()) ? start : d.toLocaleString();
}

export function titleOf(item: QueueItem): string {
  const m = item.metadata ?? {};
  if (m.user_set_title) return m.user_set_title;
  if (m.start_time) return `Desktop Recording ${startText(m.start_time)}`;
  return 'Desktop Recording';
}

export function PendingReports() {
  const [items, setItems] = useState<QueueItem[]>([]);
  useEffect(() => {
    let alive = true;
    invoke<QueueItem[]>('cmd_get_upload_queue').then((q) => { if (alive) setItems(q ?? []); })
      .catch((e) => log.warn('Failed to read the upload queue', e));
    const un = listen<QueueItem[]>('upload-queue-updated', (e) => setItems(Array.isArray(e.payload) ? e.payload : []));
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, []);
  const shown = items.filter((i) => i.status !== 'Completed');
  if (shown.length === 0) return null;
  return (
    <section className="pending-reports" aria-label="Pending reports">
      <h2>Pending reports</h2>
      <ul>{shown.map((item) => <PendingRow key={item.id} item={item} />)}</ul>
    </section>
  );
}

function PendingRow({ item }: { item: QueueItem }) {
  const title = titleOf(item);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(title);
  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => { setSaved(null); }, [title]);
  const shownTitle = saved ?? title;
  const commit = async () => {
    if (!editing) return;
    setEditing(false);
    const next = draft.trim();
    if (!next || next === shownTitle) return;
    try {
      await invoke('cmd_rename_pending_upload', { itemId: item.id, title: next });
      setSaved(next);
    } catch (e) {
      log.error('Failed to rename the pending report: ' + errorText(e));
      toast.show({ id: 'pending-rename-failed', text: RENAME_FAILED });
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') void commit();
    if (e.key === 'Escape') { setEditing(false); setDraft(shownTitle); }
  };
  const remove = () => {
    invoke('cmd_delete_pending_upload', { itemId: item.id })
      .catch((e) => log.error('Failed to delete the pending report: ' + errorText(e)));
  };
  const chip = chipOf(item);
  return (
    <li className="pending-report" data-item={item.id}>
      {editing ? (
        <input aria-label="Pending report title" autoFocus value={draft} onChange={(e) => setDraft(e.target.value)}
               onKeyDown={onKey} onBlur={() => void commit()} />
      ) : <span className="pending-title">{shownTitle}</span>}
      <span className={'chip chip-' + chip.toLowerCase()}>{chip}</span>
      <span className="pending-start">{startText(item.metadata?.start_time)}</span>
      <button aria-label="Edit pending report title" onClick={() => { setDraft(shownTitle); setEditing(true); }}>✎</button>
      <button aria-label="Delete pending report" onClick={remove}>🗑</button>
    </li>
  );
}
