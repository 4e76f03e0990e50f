import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { bridge } from '../test/fakeBridge';
import { LandingPage } from './Landing';

afterEach(() => bridge().reset());

describe('the landing page sign-in', () => {
  it.each([
    ['the link cannot be handed to a browser', true, 'Your browser could not be opened. Copy this link into a browser to sign in:'],
    // The test page is served over http, as the page of a program without a display is.
    ['the page is shown in a browser', false, 'To sign in from another browser, copy this link:'],
  ])('shows the link to copy when %s', async (_case, openFails, text) => {
    bridge().handle('get_device_id', () => 'device-1');
    bridge().handle('plugin:opener|open_url', () => {
      if (openFails) throw 'Failed to spawn xdg-open: No such file or directory';
      return null;
    });
    render(<LandingPage />);
    expect(screen.queryByLabelText('Sign-in link')).toBeNull();
    fireEvent.click(screen.getByText('Sign in', { exact: true }));
    await screen.findByText(text);
    const link = screen.getByLabelText('Sign-in link') as HTMLInputElement;
    const opened = bridge().calls.find((c) => c.cmd === 'plugin:opener|open_url');
    expect(link.value).toBe(opened?.args.url);
    expect(link.value).toContain('/analytics/signin?');
    expect(link.value).toContain('device_id=device-1');
  });
});
