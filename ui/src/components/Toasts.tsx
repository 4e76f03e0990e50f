import { useEffect, useState } from 'react';

export interface Toast {
  id: string; text: string; progress?: number;
  action?: { label: string; run: () => void; disabled?: boolean };
  // A spinner beside the text while the toast's work runs.
  busy?: boolean;
  // Called when the user closes the toast (not when the code does).
  onClose?: () => void;
}
type Listener = (toasts: Toast[]) => void;
let toasts: Toast[] = [];
const listeners = new Set<Listener>();
function publish() { for (const l of listeners) l(toasts); }

export const toast = {
  show(t: Toast): void { toasts = [...toasts.filter((x) => x.id !== t.id), t]; publish(); },
  update(id: string, patch: Partial<Toast>): void { toasts = toasts.map((x) => (x.id === id ? { ...x, ...patch } : x)); publish(); },
  close(id: string): void { toasts = toasts.filter((x) => x.id !== id); publish(); },
  all(): Toast[] { return toasts; },
};

export function Toasts() {
  const [list, setList] = useState(toasts);
  useEffect(() => { listeners.add(setList); return () => { listeners.delete(setList); }; }, []);
  return (
    <div className="toasts" role="status">
      {list.map((t) => (
        <div key={t.id} className="toast">
          <span>{t.text}</span>
          {t.progress !== undefined && <progress max={100} value={t.progress} />}
          {t.busy && <span className="toast-spinner" aria-busy="true" />}
          {t.action && <button onClick={t.action.run} disabled={t.action.disabled}>{t.action.label}</button>}
          <button aria-label="Close" onClick={() => { toast.close(t.id); t.onClose?.(); }}>×</button>
        </div>
      ))}
    </div>
  );
}
