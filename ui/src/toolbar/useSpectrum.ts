import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';

// One `cmd_get_audio_spectrum` per display frame, never two in flight; a list
// replaces the bands, anything else and every error are ignored.
export function useSpectrum(): number[] | null {
  const [bands, setBands] = useState<number[] | null>(null);
  useEffect(() => {
    let alive = true;
    let inFlight = false;
    let frame = 0;
    const tick = () => {
      if (!alive) return;
      if (!inFlight) {
        inFlight = true;
        invoke<unknown>('cmd_get_audio_spectrum')
          .then((answer) => { if (alive && Array.isArray(answer)) setBands(answer as number[]); })
          .catch(() => {})
          .finally(() => { inFlight = false; });
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => { alive = false; cancelAnimationFrame(frame); };
  }, []);
  return bands;
}
