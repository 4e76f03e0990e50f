import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import { invoke } from '../lib/bridge';
import { log } from '../lib/logger';

function block(blocking: boolean) {
  invoke('cmd_set_forced_update_blocker', { blocking }).catch((e) => log.error('Failed to set forced update blocker', e));
}

// Sent on the window as a dialog opens, so that popovers close beneath it.
export const DIALOG_OPENED = 'tolvex-dialog-opened';

// The open dialogs, innermost last: Escape closes only the innermost.
const openDialogs: symbol[] = [];
let savedOverflow = '';

// Every dialog holds off a forced update while it is open and stops the page from scrolling.
export function Dialog({ open, onClose, children }: { open: boolean; onClose: () => void; children: ReactNode }) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    block(true);
    // The first dialog to open keeps the page's own overflow; the last to close restores it.
    if (openDialogs.length === 0) { savedOverflow = document.body.style.overflow; document.body.style.overflow = 'hidden'; }
    const me = Symbol('dialog');
    openDialogs.push(me);
    window.dispatchEvent(new Event(DIALOG_OPENED));
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && openDialogs[openDialogs.length - 1] === me) { e.stopPropagation(); close.current(); }
    };
    document.addEventListener('keydown', key);
    return () => {
      block(false);
      document.removeEventListener('keydown', key);
      openDialogs.splice(openDialogs.indexOf(me), 1);
      if (openDialogs.length === 0) document.body.style.overflow = savedOverflow;
    };
  }, [open]);
  // The dialog is named by its first heading, whichever page put it there.
  const box = useRef<HTMLDivElement>(null);
  const headingId = useId();
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const heading = el.querySelector('h1, h2, h3');
    if (!heading) { el.removeAttribute('aria-labelledby'); return; }
    if (!heading.id) heading.id = headingId;
    el.setAttribute('aria-labelledby', heading.id);
  });
  if (!open) return null;
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div className="dialog" role="dialog" ref={box} onClick={(e) => e.stopPropagation()}>{children}</div>
    </div>
  );
}
