// The session as the service reports it, read again while the dashboard is open.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getJson } from '../lib/http';
import { log } from '../lib/logger';

export interface ServiceSession {
  id: string;
  user_id?: string | number;
  title?: string;
  start_time?: string | null;
  end_time?: string | null;
  opt_out?: boolean;
  state?: string;
  processing_status?: string | null;
  report_content?: boolean;
  user_event_group_id?: string | number | null;
  shared?: boolean;
}

export const SESSION_POLL_MS = 3_000;

export function readSession(id: string): Promise<ServiceSession> {
  return getJson<ServiceSession>('/sessions/' + encodeURIComponent(id), { cached: false });
}

// The session's details, re-read every SESSION_POLL_MS and on `reload`.
export function useServiceSession(id: string): { session: ServiceSession | null; reload: () => Promise<void> } {
  const [session, setSession] = useState<ServiceSession | null>(null);
  const alive = useRef(true);
  const reload = useCallback(async () => {
    try {
      const s = await readSession(id);
      if (alive.current) setSession(s);
    } catch (e) {
      log.warn('Failed to read session', id, e);
    }
  }, [id]);
  useEffect(() => {
    alive.current = true;
    setSession(null);
    void reload();
    const timer = setInterval(() => void reload(), SESSION_POLL_MS);
    return () => { alive.current = false; clearInterval(timer); };
  }, [reload]);
  return { session, reload };
}
