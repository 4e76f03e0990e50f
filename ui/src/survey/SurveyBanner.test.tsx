import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { gates } from '../lib/gates';
import { SurveyBanner } from './SurveyBanner';

const DAY = 86_400_000;
const NOW = Date.parse('2026-06-01T12:00:00Z');
const tracked = () => bridge().calls.filter((c) => c.cmd === 'cmd_track_mixpanel_event').map((c) => c.args.eventName);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  window.__TOLVEX_STAGE__ = { surveyUrl: 'https://web.example/survey', tracking: { enabled: true } as never };
  bridge().handle('cmd_is_mixpanel_enabled', () => true);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__TOLVEX_STAGE__;
  bridge().reset();
  localStorage.clear();
});

function gate(on: boolean) {
  vi.spyOn(gates, 'check').mockImplementation((name) => on && name === 'desktop_survey_banner');
  vi.spyOn(gates, 'ready').mockResolvedValue();
}

describe('the survey banner', () => {
  it.each([
    ['the gate off', false, 15, false, null],
    ['an installation 13 days old', true, 13, false, null],
    ['the welcome banner shown', true, 30, true, null],
    ['an unknown installation time', true, null, false, null],
    ['dismissed before', true, 30, false, true],
  ])('stays hidden with %s', async (_, on, days, welcomeShown, dismissed) => {
    gate(on);
    if (dismissed) localStorage.setItem('surveyBannerDismissed_7_production', 'true');
    render(<SurveyBanner userId={7} installedAt={days === null ? null : NOW - days * DAY} welcomeShown={welcomeShown} />);
    await Promise.resolve();
    expect(screen.queryByText('Got a minute between meetings?')).toBeNull();
    expect(tracked()).toEqual([]);
  });

  it('opens the survey with the user and source in the fragment, then stays hidden for that user', async () => {
    gate(true);
    const { unmount } = render(<SurveyBanner userId={7} installedAt={NOW - 14 * DAY} welcomeShown={false} />);
    fireEvent.click(await screen.findByText('Take survey'));
    expect(screen.queryByText('Got a minute between meetings?')).toBeNull();
    const opened = bridge().calls.find((c) => c.cmd === 'plugin:opener|open_url');
    expect(opened!.args.url).toBe('https://web.example/survey#user_id=7&source=desktop_banner');
    await waitFor(() => expect(tracked()).toEqual(['desktop_survey_banner_shown', 'desktop_survey_banner_clicked']));
    unmount();
    render(<SurveyBanner userId={7} installedAt={NOW - 14 * DAY} welcomeShown={false} />);
    await Promise.resolve();
    expect(screen.queryByText('Take survey')).toBeNull();
    // Another user on the same machine still gets it.
    render(<SurveyBanner userId={8} installedAt={NOW - 14 * DAY} welcomeShown={false} />);
    await screen.findByText('Take survey');
  });

  it('closes for good without opening anything', async () => {
    gate(true);
    render(<SurveyBanner userId={7} installedAt={NOW - 20 * DAY} welcomeShown={false} />);
    fireEvent.click(await screen.findByLabelText('Close'));
    expect(screen.queryByText('Take survey')).toBeNull();
    expect(localStorage.getItem('surveyBannerDismissed_7_production')).toBe('true');
    expect(bridge().calls.some((c) => c.cmd === 'plugin:opener|open_url')).toBe(false);
    await waitFor(() => expect(tracked()).toEqual(['desktop_survey_banner_shown', 'desktop_survey_banner_dismissed']));
  });

  it('appears once the gates answer after the page rendered', async () => {
    let on = false;
    let settle: () => void = () => {};
    vi.spyOn(gates, 'check').mockImplementation(() => on);
    vi.spyOn(gates, 'ready').mockReturnValue(new Promise<void>((r) => { settle = r; }));
    render(<SurveyBanner userId={7} installedAt={NOW - 20 * DAY} welcomeShown={false} />);
    expect(screen.queryByText('Take survey')).toBeNull();
    on = true;
    settle();
    await screen.findByText('Take survey');
  });
});
