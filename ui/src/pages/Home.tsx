import { useEffect, useState } from 'react';
import { getJson, nativeFetch } from '../lib/http';
import { analytics } from '../lib/telemetry';
import { log } from '../lib/logger';
import type { User } from '../lib/auth';
import { useRecordingFlow } from '../recording/flow';
import { PendingReports } from '../recording/PendingReports';

interface EventGroup { id: string | number; title?: string; start_time?: string; [key: string]: unknown }

export function HomePage({ user }: { user: User | null | undefined }) {
  const [groups, setGroups] = useState<EventGroup[] | null>(null);
  const recording = useRecordingFlow();
  useEffect(() => {
    void analytics.page('Desktop - Home');
    getJson<{ desktopAppInstalledAt?: string }>('/users/me/metadata', { cached: false })
      .then((m) => {
        if (m.desktopAppInstalledAt) return;
        return fetchPatch();
      })
      .catch((e) => log.warn('Failed to read user metadata', e));
    getJson<EventGroup[] | { results?: EventGroup[] }>('/user-event-groups')
      .then((g) => setGroups(Array.isArray(g) ? g : g.results ?? []))
      .catch((e) => { log.warn('Failed to load calendar events', e); setGroups([]); });
  }, []);
  const created = user?.created_at ? Date.parse(user.created_at) : NaN;
  const days = Number.isNaN(created) ? Infinity : (Date.now() - created) / 86_400_000;
  return (
    <section className="home">
      <h1>{greeting()}{user?.name ? `, ${user.name}` : ''}</h1>
      {days < 7 && <div className="welcome-banner">Welcome to Tolvex desktop</div>}
      <div className="calendar-module">
        {groups === null ? <p>Loading…</p> : groups.length === 0 ? <p>No upcoming events</p> :
          <ul>{groups.map((g) => (
            <li key={g.id}><span className="event-title">{g.title ?? ''}</span>
              {recording.state.step === 'IDLE' &&
                <button aria-label="Record meeting" onClick={() => void recording.start({ associatedEvent: g })}>Record</button>}
            </li>))}</ul>}
      </div>
      <PendingReports />
    </section>
  );
}

async function fetchPatch(): Promise<void> {
  await nativeFetch('/users/me/metadata', { method: 'PATCH', headers: { 'Content-Type': 'application/json' },
                                             body: JSON.stringify({ desktopAppInstalledAt: new Date().toISOString() }) });
}

function greeting(): string {
  const h = new Date().getHours();
  return h < 12 ? 'Good morning' : h < 18 ? 'Good afternoon' : 'Good evening';
}
