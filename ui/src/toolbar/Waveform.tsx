// Level bars: the first values given, 16 low bars before any data, at most 32.
export const BAR_GAP = 4;
const MAX_BARS = 32;
const IDLE_BARS = 16;

export function barWidth(width: number, n: number): number {
  return Math.max(2, Math.floor((width - (n - 1) * BAR_GAP) / n));
}

// A value that is not a finite number (a null in the list) draws as silence.
export function barHeight(height: number, value: number): number {
  const v = Number.isFinite(value) ? value : 0;
  return Math.max(2, Math.round(height * Math.min(1, Math.max(0, v * 1.5))));
}

export function Waveform({ bands, width, height, count }: { bands: number[] | null; width: number; height: number; count: number }) {
  const values = bands && bands.length > 0 ? bands.slice(0, Math.min(count, MAX_BARS)) : new Array<number>(IDLE_BARS).fill(0);
  const w = barWidth(width, values.length);
  return (
    <div className="waveform" aria-hidden="true" style={{ width, height }}>
      {values.map((v, i) => (
        <span key={i} className="waveform-bar"
              style={{ width: w, height: barHeight(height, v), borderRadius: w / 2 }} />
      ))}
    </div>
  );
}
