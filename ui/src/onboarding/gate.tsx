// The onboarding gate in front of the main layout: it reads the progress each time the
// layout would open and sends the user to "/onboarding" until it is complete.
import { useEffect, useState, type ReactNode } from 'react';
import { Navigate } from 'react-router-dom';
import { log } from '../lib/logger';
import { getUserMetadata, onboardingRun } from './progress';

type GateState = 'loading' | 'open' | 'onboarding';

export function OnboardingGate({ userId, children }: { userId: string | number | undefined; children: ReactNode }) {
  const [state, setState] = useState<GateState>(onboardingRun.completed ? 'open' : 'loading');
  useEffect(() => {
    if (onboardingRun.completed) { setState('open'); return; }
    // Signed in, the user record may come a moment later.
    if (userId === undefined) { setState('loading'); return; }
    let alive = true;
    setState('loading');
    getUserMetadata(userId)
      .then((m) => { if (alive) setState(m?.onboardingProgress?.isComplete === true ? 'open' : 'onboarding'); })
      .catch((e) => { log.error('Failed to get user metadata:', e); if (alive) setState('onboarding'); });
    return () => { alive = false; };
  }, [userId]);
  if (state === 'loading') return <div className="spinner" aria-busy="true" />;
  if (state === 'onboarding') return <Navigate to="/onboarding" replace />;
  return <>{children}</>;
}
