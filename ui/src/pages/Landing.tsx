import { useEffect, useState } from 'react';
import { t } from '../lib/format';
import { analytics } from '../lib/telemetry';
import { inBrowserPage, openSignIn, SignInOpenError } from '../lib/auth';
import { stableId } from '../lib/gates';
import { UpdateToasts } from '../updates/UpdateToasts';

interface ShownLink { url: string; failed: boolean }

export function LandingPage() {
  useEffect(() => { void analytics.page('Desktop - Landing'); }, []);
  // The link to copy: shown when it could not be handed to a browser, and
  // always on a page shown in a browser (the program runs without a display).
  const [shown, setShown] = useState<ShownLink | null>(null);
  const [copied, setCopied] = useState(false);
  const go = (kind: 'signin' | 'signup') => {
    void analytics.track(kind === 'signin' ? 'desktop_landing_page_start_sign_in' : 'desktop_landing_page_start_create_account');
    setCopied(false);
    openSignIn(kind, stableId()).then(
      (url) => setShown(inBrowserPage() ? { url, failed: false } : null),
      (e) => { if (e instanceof SignInOpenError) setShown({ url: e.url, failed: true }); });
  };
  const copy = (url: string) => {
    navigator.clipboard?.writeText(url).then(() => setCopied(true), () => {});
  };
  return (
    <main className="landing">
      <h1>{t('landing.title')}</h1>
      <p>{t('landing.body')}</p>
      <button onClick={() => go('signin')}>{t('landing.signIn')}</button>
      <button onClick={() => go('signup')}>{t('landing.createAccount')}</button>
      <p className="note">{t('landing.note')}</p>
      {shown && (
        <div className="signin-link">
          <p role={shown.failed ? 'alert' : undefined}>{t(shown.failed ? 'landing.openFailed' : 'landing.openElsewhere')}</p>
          <input readOnly value={shown.url} aria-label="Sign-in link" onFocus={(e) => e.currentTarget.select()} />
          <button onClick={() => copy(shown.url)}>{t(copied ? 'landing.copied' : 'landing.copy')}</button>
        </div>
      )}
      <UpdateToasts />
    </main>
  );
}
