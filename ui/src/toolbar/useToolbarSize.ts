import { useEffect, useRef, type RefObject } from 'react';
import { invoke, listen } from '../lib/bridge';

const MARGIN = 16;
const TOOLTIP_ROOM = 32;
const SETTLE_MS = 100;

// Reports the strip's size to the native side, only when it changed: on start
// and every size change, on hover/focus changes (at once when both are on,
// else after 100 ms, a newer change cancelling a pending one) and, on
// "get_toolbar_size", the plain size in the next tick.
export function useToolbarSize(strip: RefObject<HTMLElement | null>, hovered: boolean, focused: boolean): void {
  const last = useRef<{ width: number; height: number } | null>(null);
  const wide = useRef(false);
  wide.current = hovered && focused;

  const measure = (allowance: boolean) => {
    const el = strip.current;
    if (!el) return null;
    const rect = el.getBoundingClientRect();
    return { width: Math.ceil(rect.width) + MARGIN, height: Math.ceil(rect.height) + MARGIN + (allowance ? TOOLTIP_ROOM : 0) };
  };
  const send = (allowance: boolean) => {
    const size = measure(allowance);
    if (!size) return;
    if (last.current && last.current.width === size.width && last.current.height === size.height) return;
    last.current = size;
    invoke('set_toolbar_size', { size }).catch(() => {});
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  useEffect(() => {
    const el = strip.current;
    sendRef.current(wide.current);
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => sendRef.current(wide.current));
    observer.observe(el);
    return () => observer.disconnect();
  }, [strip]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) { first.current = false; return; }
    if (hovered && focused) { sendRef.current(true); return; }
    const timer = setTimeout(() => sendRef.current(false), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [hovered, focused]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const un = listen('get_toolbar_size', () => {
      clearTimeout(timer);
      timer = setTimeout(() => sendRef.current(false), 0);
    });
    return () => { clearTimeout(timer); void un.then((f) => f()).catch(() => {}); };
  }, []);
}
