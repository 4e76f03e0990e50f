import { afterEach, expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { settingsCache } from '../lib/settings';
import { useShowToolbarMirror } from './useShowToolbarMirror';

afterEach(() => { bridge().reset(); settingsCache.invalidate(); });

function Layout() { useShowToolbarMirror(); return null; }

it('mirrors show_toolbar to the native side on every change, the first value always', async () => {
  bridge().handle('get_app_settings', () => ({ theme: 'light' }));
  render(<Layout />);
  await act(async () => { await Promise.resolve(); await Promise.resolve(); });
  const sent = () => bridge().calls.map((c) => c.cmd).filter((c) => c.endsWith('_toolbar'));
  expect(sent()).toEqual(['show_toolbar']);
  for (const value of [true, false, false, 'no', true, false]) {
    act(() => bridge().fire('app-settings-changed', { show_toolbar: value }));
  }
  expect(sent()).toEqual(['show_toolbar', 'hide_toolbar', 'show_toolbar', 'hide_toolbar']);
});
