import { useCallback, useEffect, useRef, useState } from 'react';

// Payloads are appended as they arrive; the handler takes the oldest one after
// each screen update, so a burst is handled one by one in arrival order.
export function useEventQueue<T>(handler: (payload: T) => void): (payload: T) => void {
  const [queue, setQueue] = useState<T[]>([]);
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  useEffect(() => {
    if (queue.length === 0) return;
    handlerRef.current(queue[0]);
    setQueue((q) => q.slice(1));
  }, [queue]);
  return useCallback((payload: T) => setQueue((q) => [...q, payload]), []);
}
