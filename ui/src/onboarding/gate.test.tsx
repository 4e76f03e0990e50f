import { afterEach, describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { OnboardingGate } from './gate';
import { onboardingRun } from './progress';

function open() {
  return render(
    <MemoryRouter initialEntries={['/home']}>
      <Routes>
        <Route path="/onboarding" element={<p>onboarding</p>} />
        <Route path="/home" element={<OnboardingGate userId={42}><p>layout</p></OnboardingGate>} />
      </Routes>
    </MemoryRouter>);
}

afterEach(() => { bridge().reset(); onboardingRun.completed = false; });

describe('the onboarding gate', () => {
  it.each([
    ['a complete progress opens the layout', () => ({ onboardingProgress: { isComplete: true } }), 'layout'],
    ['an incomplete one sends the user to onboarding', () => ({ onboardingProgress: { isComplete: false } }), 'onboarding'],
    ['a failed read sends the user to onboarding', () => { throw 'no store'; }, 'onboarding'],
  ])('%s', async (_, answer, shown) => {
    bridge().handle('get_user_metadata', answer);
    open();
    await screen.findByText(shown);
    expect(bridge().calls.find((c) => c.cmd === 'get_user_metadata')!.args).toEqual({ userId: 42 });
  });

  it('lets the layout open without a read once onboarding was completed in this window', async () => {
    onboardingRun.completed = true;
    open();
    await screen.findByText('layout');
    expect(bridge().calls.some((c) => c.cmd === 'get_user_metadata')).toBe(false);
  });
});
