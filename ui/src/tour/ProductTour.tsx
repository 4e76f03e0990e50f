import { useEffect, useState, useSyncExternalStore } from 'react';
import { analytics } from '../lib/telemetry';
import { markFirstSegmentDone, tour, TOUR_STEPS } from './tour';

// The tour's card, with the control of its step ringed. Escape closes it.
export function ProductTour({ userId, onEnd }: { userId: string | number | undefined; onEnd?: () => void }) {
  const active = useSyncExternalStore(tour.subscribe, () => tour.active);
  const [index, setIndex] = useState(0);
  const step = TOUR_STEPS[index];
  useEffect(() => { if (active) setIndex(0); }, [active]);
  useEffect(() => {
    if (!active) return;
    const el = document.querySelector(step.target);
    el?.classList.add('tour-target');
    return () => el?.classList.remove('tour-target');
  }, [active, step]);
  const end = () => { markFirstSegmentDone(userId); tour.stop(); onEnd?.(); };
  useEffect(() => {
    if (!active) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') { void analytics.track('desktop_tutorial_close_button_clicked', { step: index }); end(); }
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  });
  if (!active) return null;
  const last = index === TOUR_STEPS.length - 1;
  return (
    <div className="tour-card" role="dialog" aria-label="Product tour">
      <div className="tour-count">{index + 1} of {TOUR_STEPS.length}</div>
      <h2>{step.title}</h2>
      <p>{step.body}</p>
      <div className="dialog-actions">
        <button aria-label="Close tour" onClick={() => { void analytics.track('desktop_tutorial_close_button_clicked', { step: index }); end(); }}>Close</button>
        {index > 0 && <button onClick={() => { void analytics.track('desktop_tutorial_prev_button_clicked', { step: index }); setIndex(index - 1); }}>Back</button>}
        <button className="primary" onClick={() => {
          void analytics.track('desktop_tutorial_next_button_clicked', { step: index });
          if (last) end(); else setIndex(index + 1);
        }}>{last ? 'Done' : 'Next'}</button>
      </div>
    </div>
  );
}
