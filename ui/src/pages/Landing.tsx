import { useEffect } from 'react';
import { t } from '../lib/format';
import { analytics } from '../lib/telemetry';
import { openSignIn } from '../lib/auth';
import { stableId } from '../lib/gates';
import { UpdateToasts } from '../updates/UpdateToasts';

export function LandingPage() {
  useEffect(() => { void analytics.page('Desktop - Landing'); }, []);
  const go = (kind: 'signin' | 'signup') => {
    void analytics.track(kind === 'signin' ? 'desktop_landing_page_start_sign_in' : 'desktop_landing_page_start_create_account');
    openSignIn(kind, stableId()).catch(() => {});
  };
  return (
    <main className="landing">
      <h1>{t('landing.title')}</h1>
      <p>{t('landing.body')}</p>
      <button onClick={() => go('signin')}>{t('landing.signIn')}</button>
      <button onClick={() => go('signup')}>{t('landing.createAccount')}</button>
      <p className="note">{t('landing.note')}</p>
      <UpdateToasts />
    </main>
  );
}
