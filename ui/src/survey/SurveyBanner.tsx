// The home page's survey invitation: behind the gate "desktop_survey_banner",
// for installations at least 14 days old while the welcome banner is not shown.
// Taking the survey or closing the banner hides it for good.
import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import { t } from '../lib/format';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { stage } from '../lib/stage';
import { analytics } from '../lib/telemetry';
import { readUserValue, writeUserValue } from '../lib/userStorage';

export const SURVEY_GATE = 'desktop_survey_banner';
export const SURVEY_MIN_AGE_MS = 14 * 86_400_000;
const DISMISSED_KEY = 'surveyBannerDismissed';

export function surveyLink(base: string, userId: string | number): string {
  const fragment = new URLSearchParams();
  fragment.append('user_id', String(userId));
  fragment.append('source', 'desktop_banner');
  return `${base.split('#')[0]}#${fragment.toString()}`;
}

// `installedAt` in milliseconds since the epoch, null when unknown.
export function surveyDue(installedAt: number | null, now: number): boolean {
  return installedAt !== null && now - installedAt >= SURVEY_MIN_AGE_MS;
}

export function SurveyBanner({ userId, installedAt, welcomeShown }:
  { userId: string | number; installedAt: number | null; welcomeShown: boolean }) {
  const [gateOn, setGateOn] = useState(() => gates.check(SURVEY_GATE));
  const [dismissed, setDismissed] = useState(() => readUserValue<boolean>(DISMISSED_KEY, userId) === true);
  useEffect(() => {
    let alive = true;
    void gates.ready().then(() => { if (alive) setGateOn(gates.check(SURVEY_GATE)); });
    return () => { alive = false; };
  }, []);
  const shown = gateOn && !dismissed && !welcomeShown && surveyDue(installedAt, Date.now());
  useEffect(() => { if (shown) void analytics.track('desktop_survey_banner_shown'); }, [shown]);
  if (!shown) return null;
  const hide = () => { writeUserValue(DISMISSED_KEY, userId, true); setDismissed(true); };
  const take = () => {
    void analytics.track('desktop_survey_banner_clicked');
    invoke('plugin:opener|open_url', { url: surveyLink(stage().surveyUrl, userId) })
      .catch((e) => log.error('Failed to open the survey', e));
    hide();
  };
  const close = () => { void analytics.track('desktop_survey_banner_dismissed'); hide(); };
  return (
    <div className="survey-banner" role="region" aria-label="Survey">
      <span>{t('survey.title')}</span>
      <button onClick={take}>{t('survey.take')}</button>
      <button aria-label="Close" onClick={close}>×</button>
    </div>
  );
}
