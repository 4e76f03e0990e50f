// The ticket fields of the support form, cached in local storage for a day.
import { invoke } from '../lib/bridge';
import { log } from '../lib/logger';

export const TICKET_FIELDS_KEY = 'supportTicketFieldsCache';
export const TICKET_FIELDS_MAX_AGE_MS = 86_400_000;

export interface TicketOption { name?: string | null; value: string }
export interface TicketField { id: number; title?: string; options?: TicketOption[] | null }
interface Cache { fields: TicketField[]; fetchedAt: number }

function readCache(): Cache | null {
  try {
    const parsed = JSON.parse(localStorage.getItem(TICKET_FIELDS_KEY) ?? 'null') as Cache | null;
    if (!parsed || !Array.isArray(parsed.fields) || typeof parsed.fetchedAt !== 'number') return null;
    return parsed;
  } catch {
    return null;
  }
}

// The cached fields, refreshed first when the cache is empty or older than a day;
// a failed refresh leaves the cached list (possibly none).
export async function loadTicketFields(now: number = Date.now()): Promise<TicketField[]> {
  const cache = readCache();
  if (cache && cache.fields.length > 0 && now - cache.fetchedAt <= TICKET_FIELDS_MAX_AGE_MS) return cache.fields;
  try {
    const fields = await invoke<TicketField[]>('cmd_get_ticket_fields');
    const list = Array.isArray(fields) ? fields : [];
    try { localStorage.setItem(TICKET_FIELDS_KEY, JSON.stringify({ fields: list, fetchedAt: now })); } catch { /* kept in memory only */ }
    return list;
  } catch (e) {
    log.error('Failed to fetch ticket fields:', e);
    return cache?.fields ?? [];
  }
}

export interface IssueTypes { fieldId: number | null; options: { label: string; value: string }[] }

// The issue types: the options of the first field that has any.
export function issueTypes(fields: TicketField[]): IssueTypes {
  const field = fields.find((f) => (f.options?.length ?? 0) > 0);
  if (!field) return { fieldId: null, options: [] };
  return { fieldId: field.id, options: field.options!.map((o) => ({ label: o.name ?? '', value: o.value })) };
}
