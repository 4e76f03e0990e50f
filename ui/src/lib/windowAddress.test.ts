import { describe, expect, it } from 'vitest';
import { addressWithLabel } from './windowAddress';

function storage(label?: string): Storage {
  const s = new Map<string, string>(label ? [['tolvex_window_label', label]] : []);
  return { getItem: (k: string) => s.get(k) ?? null, setItem: (k: string, v: string) => { s.set(k, v); } } as Storage;
}

describe('the window label of a page in a browser', () => {
  it.each([
    ['a page with its bridge starts', 'http://127.0.0.1:9/reports', 'toolbar', undefined, null],
    ['a path without a bridge loads again with the label of the tab', 'http://127.0.0.1:9/dashboard/s1/transcript#x', undefined,
     'notification-1', 'http://127.0.0.1:9/dashboard/s1/transcript?label=notification-1#x'],
    ['a bookmark in a new tab opens main, keeping its query', 'http://127.0.0.1:9/ask?q=hi', undefined, undefined,
     'http://127.0.0.1:9/ask?q=hi&label=main'],
    ['an address already named does not load again', 'http://127.0.0.1:9/home?label=main', undefined, 'main', null],
    ['a page of the program\'s own window is left alone', 'tolvex://localhost/home', undefined, undefined, null],
  ])('%s', (_, href, transport, stored, expected) => {
    expect(addressWithLabel({ protocol: new URL(href).protocol, href }, storage(stored), transport)).toBe(expected);
  });

  it('remembers the label its bridge names for the next load of the tab', () => {
    const tab = storage();
    addressWithLabel({ protocol: 'http:', href: 'http://127.0.0.1:9/index.html?label=toolbar' }, tab, 'toolbar');
    expect(addressWithLabel({ protocol: 'http:', href: 'http://127.0.0.1:9/home' }, tab, undefined))
      .toBe('http://127.0.0.1:9/home?label=toolbar');
  });
});
