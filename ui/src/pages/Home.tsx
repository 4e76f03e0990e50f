import { useEffect, useState } from 'react';
import { getJson, nativeFetch } from '../lib/http';
import { analytics } from '../lib/telemetry';
import { log } from '../lib/logger';
import { t } from '../lib/format';
import type { User } from '../lib/auth';
import { useRecordingFlow } from '../recording/model';
import { PendingReports } from '../recording/PendingReports';
import { SurveyBanner } from '../survey/SurveyBanner';
import { readUserValue, writeUserValue } from '../lib/userStorage';
import { firstSegmentDone, tour } from '../tour/tour';
import { ProductTour } from '../tour/ProductTour';
import { RecentReports, SpeakerNamesBanner } from './homeBanners';

interface EventGroup { id: string | number; title?: string; start_time?: string; [key: string]: unknown }

export const WELCOME_MAX_AGE_MS = 7 * 86_400_000;

// The installation time: `undefined` while the metadata loads, null when unknown.
function useInstalledAt(): number | null | undefined {
  const [installedAt, setInstalledAt] = useState<number | null | undefined>(undefined);
  useEffect(() => {
    getJson<{ desktopAppInstalledAt?: string }>('/users/me/metadata', { cached: false })
      .then(async (m) => {
        if (m.desktopAppInstalledAt) {
          const at = Date.parse(m.desktopAppInstalledAt);
          setInstalledAt(Number.isNaN(at) ? null : at);
          return;
        }
        const now = new Date();
        await fetchPatch(now.toISOString());
        setInstalledAt(now.getTime());
      })
      .catch((e) => { log.warn('Failed to read user metadata', e); setInstalledAt(null); });
  }, []);
  return installedAt;
}

export function HomePage({ user }: { user: User | null | undefined }) {
  const [groups, setGroups] = useState<EventGroup[] | null>(null);
  const recording = useRecordingFlow();
  // "Not Now" holds for good; the tour's first segment ends the banner too.
  const [welcomeHidden, setWelcomeHidden] = useState(() =>
    readUserValue<boolean>('welcomeBannerDismissed', user?.id) === true || firstSegmentDone(user?.id));
  const installedAt = useInstalledAt();
  useEffect(() => {
    void analytics.page('Desktop - Home');
    getJson<EventGroup[] | { results?: EventGroup[] }>('/user-event-groups')
      .then((g) => setGroups(Array.isArray(g) ? g : g.results ?? []))
      .catch((e) => { log.warn('Failed to load calendar events', e); setGroups([]); });
  }, []);
  const loaded = installedAt !== undefined;
  const welcomeShown = loaded && !welcomeHidden && (installedAt === null || Date.now() - installedAt <= WELCOME_MAX_AGE_MS);
  const first = user?.firstName;
  return (
    <section className="home">
      <h1>{first ? t('home.greeting', [first]) : t('home.greeting.plain')}</h1>
      {welcomeShown && (
        <div className="welcome-banner" role="region" aria-label="Welcome">
          <h2>{first ? t('home.welcome.named', [first]) : t('home.welcome')}</h2>
          <p>{t('home.welcome.body')}</p>
          <button onClick={() => {
            void analytics.track('desktop_new_user_tutorial_not_now_clicked');
            writeUserValue('welcomeBannerDismissed', user?.id, true);
            setWelcomeHidden(true);
          }}>
            {t('home.welcome.notNow')}
          </button>
          <button className="primary" onClick={() => { void analytics.track('desktop_new_user_tutorial_start_clicked'); tour.start(); }}>
            {t('home.welcome.go')}
          </button>
        </div>
      )}
      {loaded && user && <SurveyBanner userId={user.id} installedAt={installedAt} welcomeShown={welcomeShown} />}
      {user && <SpeakerNamesBanner userId={user.id} />}
      <div className="calendar-module">
        {groups === null ? <p>Loading…</p> : groups.length === 0 ? <p>No upcoming events</p> :
          <ul>{groups.map((g) => (
            <li key={g.id}><span className="event-title">{g.title ?? ''}</span>
              {recording.state.step === 'IDLE' &&
                <button aria-label="Record meeting" onClick={() => void recording.start({ associatedEvent: g })}>Record</button>}
            </li>))}</ul>}
      </div>
      <RecentReports />
      <PendingReports />
      <ProductTour userId={user?.id} onEnd={() => setWelcomeHidden(true)} />
    </section>
  );
}

async function fetchPatch(at: string): Promise<void> {
  await nativeFetch('/users/me/metadata', { method: 'PATCH', headers: { 'Content-Type': 'application/json' },
                                             body: JSON.stringify({ desktopAppInstalledAt: at }) });
}
