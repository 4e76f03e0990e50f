import { afterEach, describe, expect, it } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { clearRequestCache } from '../lib/http';
import { consentLocation, forgetConsentLocation, lookUpConsentLocation } from './consent';
import { bareFileName, dashboardRoute, elapsedText, recordingFilename, sessionTitle } from './names';
import { serveHttp } from './testing';

afterEach(() => { bridge().reset(); clearRequestCache(); forgetConsentLocation(); });

describe('recording names', () => {
  const at = new Date(2025, 2, 4, 9, 5, 7);

  it('titles the session with the local time and names the file with the abbreviated month', () => {
    expect(sessionTitle(at)).toBe('Desktop Recording 2025-03-04 09:05:07');
    expect(recordingFilename(null, at, 'en')).toBe('recording_Mar_04_2025_09_05_07');
    expect(recordingFilename(null, at, 'en')).toMatch(/^recording_[A-Z][a-z]{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2}$/);
    expect(recordingFilename({ id: 'g1', title: 'Standup / <b>team</b>' }, at, 'en'))
      .toBe('Standup / <b>team</b>_Mar_04_2025_09_05_07');
    expect(recordingFilename(null, at, 'de')).toMatch(/^recording_Mär/);
  });

  it.each([
    ['C:\\Users\\me\\Tolvex\\recording_Mar_04_2025.wav', 'recording_Mar_04_2025'],
    ['/home/me/recordings/meeting.notes.mp4', 'meeting.notes'],
    ['plain', 'plain'],
    ['', ''],
  ])('the bare file name of %s', (path, want) => expect(bareFileName(path)).toBe(want));

  it('writes the elapsed time as mm:ss, then hh:mm:ss from an hour on; routes an offline session', () => {
    expect(elapsedText(0)).toBe('00:00');
    expect(elapsedText(59_999)).toBe('00:59');
    expect(elapsedText(3_599_000)).toBe('59:59');
    expect(elapsedText(3_600_000)).toBe('01:00:00');
    expect(elapsedText(-5)).toBe('00:00');
    expect(dashboardRoute('s-1')).toBe('/dashboard/s-1/transcript');
    expect(dashboardRoute('')).toBe('/dashboard/offline/transcript');
  });
});

describe('the consent location', () => {
  it.each([
    [[{ ip_country: ' australia ' }], 'country'],
    [[{ ip_country: 'U.A.E.' }], 'country'],
    [[{ ip_country: 'DEU', ip_region: 'Bavaria' }], 'country'],
    [[{ ip_country: 'US', ip_region: 'us-ca' }], 'state'],
    [[{ ip_region: 'Washington' }], 'state'],
    [[{ ip_country: 'United States of America', ip_region: ' NH ' }], 'state'],
    [[{ ip_country: 'CA', ip_region: 'ca' }], null],
    [[{ ip_country: 'US', ip_region: 'us-tx' }], null],
    [[{ ip_country: 'US', ip_region: 'tx' }, { ip_country: 'SG' }], 'country'],
    [[{ ip_country: 'US', ip_region: 'fl' }, { ip_country: 'SG' }], 'state'],
    [[], null],
  ])('%j reads as %s', (sessions, want) => expect(consentLocation(sessions)).toBe(want));

  it('asks the service at most once per 300 s', async () => {
    serveHttp({ '/users/me/login-sessions': [{ ip_country: 'AU' }] });
    expect(await lookUpConsentLocation(1_000)).toBe('country');
    expect(await lookUpConsentLocation(300_999)).toBe('country');
    const asked = () => bridge().calls.filter((c) => c.cmd === 'plugin:http|fetch').length;
    expect(asked()).toBe(1);
    expect(await lookUpConsentLocation(301_000)).toBe('country');
    expect(asked()).toBe(2);
  });
});
