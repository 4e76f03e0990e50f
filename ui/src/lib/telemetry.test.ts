import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { bridge } from '../test/fakeBridge';
import { frameLocation } from './logger';
import { Analytics, buildErrorEvent, redactedUrl, scrub } from './telemetry';
import { windowClass, windowKind } from './bridge';

describe('the error scrub', () => {
  it.each([
    ['/reports/01ARZ3NDEKTSV4RRFFQ69G5FAV/items/12345', '/reports/*/items/*'],
    ['/sessions/abc123', '/sessions/abc123'],
    ['/u/session-01arz3ndektsv4rrffq69g5fav', '/u/session-*'],
    ['/x/123e4567-e89b-12d3-a456-426614174000/y', '/x/*/y'],
    ['/x/81ARZ3NDEKTSV4RRFFQ69G5FAV', '/x/81ARZ3NDEKTSV4RRFFQ69G5FAV'],
  ])('%s', (text, want) => expect(scrub(text)).toBe(want));

  it('puts the scrubbed text in the message and first exception value, with fingerprints by kind', () => {
    const e = buildErrorEvent('failed: GET /users/42', 'network');
    expect(e.message).toBe('failed: GET /users/*');
    expect(e.exception!.values[0].value).toBe('failed: GET /users/*');
    expect(e.fingerprint).toContain('network_error');
    expect(e.release).toBe('tolvex_desktop@1.30.2');
  });
});

describe('the current-URL redaction', () => {
  it('replaces the sensitive query values', () => {
    expect(redactedUrl('http://h/p?q=secret&x=1&access_token=t')).toBe('http://h/p?q=REDACTED&x=1&access_token=REDACTED');
  });
  it('adds nothing for an address without them', () => expect(redactedUrl('http://h/p?x=1')).toBeNull());
});

describe('log locations', () => {
  it.each([
    ['    at doThing (http://h/assets/a.js:10:5)', 'doThing@http://h/assets/a.js:10:5'],
    ['    at http://h/assets/a.js:10:5', '<anonymous>@http://h/assets/a.js:10:5'],
    ['doThing@http://h/a.js:3:4', 'doThing@http://h/a.js:3:4'],
    ['@http://h/a.js:3:4', '<anonymous>@http://h/a.js:3:4'],
  ])('%s', (frame, want) => expect(frameLocation(frame)).toBe(want));
});

describe('window labels', () => {
  it.each([
    ['main', 'main', 'window-main'],
    ['notification', 'notification', 'window-notification'],
    ['notification-42', 'notification', 'window-notification'],
    ['toolbar', 'toolbar', 'window-toolbar'],
  ])('%s', (label, kind, cls) => {
    expect(windowKind(label)).toBe(kind);
    expect(windowClass(label)).toBe(cls);
  });
});

describe('the analytics client', () => {
  const calls = (cmd: string) => bridge().calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  beforeEach(() => { window.__TOLVEX_STAGE__ = { tracking: { enabled: true } as never }; });
  afterEach(() => { delete window.__TOLVEX_STAGE__; bridge().reset(); });

  it('registers the super properties and asks for the opt-in once per window', async () => {
    bridge().handle('plugin:os|version', () => '6.1.0-28-amd64');
    bridge().handle('cmd_is_mixpanel_enabled', () => true);
    const a = new Analytics();
    await a.start();
    await a.track('one', { k: 1 }, 'http://h/home');
    await a.track('two', {}, 'http://h/home');
    expect(calls('plugin:mixpanel|register')).toEqual([{
      properties: { user_agent: navigator.userAgent, client_app: 'desktop', os_version: '6.1.0-28-amd64' },
      options: { persistent: true } }]);
    expect(calls('cmd_is_mixpanel_enabled')).toHaveLength(1);
    expect(calls('cmd_track_mixpanel_event')).toEqual([{ eventName: 'one', properties: { k: 1 } },
                                                      { eventName: 'two', properties: {} }]);
  });

  it.each([
    ['answers false', () => false],
    ['fails', () => { throw new Error('no settings'); }],
  ])('sends nothing and identifies nobody while the opt-in %s', async (_, answer) => {
    bridge().handle('cmd_is_mixpanel_enabled', answer);
    const a = new Analytics();
    await a.track('x');
    await a.identify({ id: 7 });
    expect(calls('cmd_track_mixpanel_event')).toEqual([]);
    expect(calls('plugin:mixpanel|identify')).toEqual([]);
  });

  it('identifies each user once with the profile, also when opted in later', async () => {
    let enabled = false;
    bridge().handle('cmd_is_mixpanel_enabled', () => enabled);
    bridge().handle('cmd_set_mixpanel_enabled', (a) => { enabled = a.mixpanelEnabled; });
    const a = new Analytics();
    const user = { id: 7, firstName: 'Ada', lastName: 'Lovelace', email: 'ada@example.com',
                   createdOn: '2026-01-01T00:00:00Z', preferredReportLanguage: 'en', calendarProvider: null };
    await a.identify(user);
    expect(calls('plugin:mixpanel|identify')).toEqual([]);
    await a.setOptIn(true);
    expect(calls('cmd_set_mixpanel_enabled')).toEqual([{ mixpanelEnabled: true }]);
    await a.identify(user);
    await a.identify({ ...user, id: '7' });
    expect(calls('plugin:mixpanel|identify')).toEqual([{ distinctId: '7' }]);
    expect(calls('plugin:mixpanel|people_set')).toEqual([{ prop: {
      distinct_id: '7', $name: 'Ada Lovelace', $email: 'ada@example.com', $created: '2026-01-01T00:00:00Z',
      preferred_language: 'en' }, to: null }]);
    await a.identify({ id: 8 });
    expect(calls('plugin:mixpanel|identify')).toEqual([{ distinctId: '7' }, { distinctId: '8' }]);
    await a.setOptIn(false);
    await a.track('after');
    expect(calls('cmd_track_mixpanel_event')).toEqual([]);
  });
});
