import { useEffect } from 'react';
import { t } from '../lib/format';
import { analytics } from '../lib/telemetry';

export function OfflinePage() {
  useEffect(() => { void analytics.page('Desktop - Offline'); }, []);
  return (
    <main className="offline">
      <h1>{t('offline.title')}</h1>
      <p>{t('offline.body', [() => <br />])}</p>
    </main>
  );
}
