import { useEffect, type ReactNode } from 'react';
import { invoke } from '../lib/bridge';
import { log } from '../lib/logger';

function block(blocking: boolean) {
  invoke('cmd_set_forced_update_blocker', { blocking }).catch((e) => log.error('Failed to set forced update blocker', e));
}

// Every dialog holds off a forced update while it is open and stops the page from scrolling.
export function Dialog({ open, onClose, children }: { open: boolean; onClose: () => void; children: ReactNode }) {
  useEffect(() => {
    if (!open) return;
    block(true);
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => { block(false); document.body.style.overflow = overflow; };
  }, [open]);
  if (!open) return null;
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div className="dialog" role="dialog" onClick={(e) => e.stopPropagation()}>{children}</div>
    </div>
  );
}
