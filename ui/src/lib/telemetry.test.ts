import { describe, expect, it } from 'vitest';
import { frameLocation } from './logger';
import { buildErrorEvent, redactedUrl, scrub } from './telemetry';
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
