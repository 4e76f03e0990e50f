import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';

// While a recording runs: one `cmd_get_audio_spectrum` per display frame,
// never two in flight; a list replaces the bands, anything else and every
// error are ignored. Without a recording the answer would be all zeros, so
// no frame is asked for and no call made; the bands start again from none.
export function useSpectrum(recording: boolean): number[] | null {
  const [bands, setBands] = useState<number[] | null>(null);
  useEffect(() => {
    if (!recording) {
      setBands(null);
      return undefined;
    }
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
  }, [recording]);
  return bands;
}
