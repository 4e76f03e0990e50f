// Where the update offer shows itself: the checks at start, every four hours and
// from the tray, and the toasts for what they find. In the main layout the toast
// waits while a recording runs (`idle` false) and comes back, checked again, once
// the recording flow is idle.
import { useEffect, useRef } from 'react';
import { listen } from '../lib/bridge';
import { analytics } from '../lib/telemetry';
import { toast } from '../components/Toasts';
import './updates.css';
import { updateOffer, type CheckResult, type UpdateCheckSource, type UpdateOffer } from './offer';

export const UPDATE_TOAST = 'desktop_update_available';
export const UPDATE_ERROR_TOAST = 'desktop_update_error';
export const NO_UPDATE_TOAST = 'desktop_update_none';
export const PERIODIC_CHECK_MS = 14_400_000;

export const UPDATE_TEXTS = {
  available: (version: string) => `Update Available: ${version}`,
  install: 'Update App Now',
  installing: 'Installing Update',
  error: 'There was an error downloading and installing the update.',
  none: 'No updates available — You\'re on the latest version.',
};

const OWN_SOURCES = new Set<string>(['app_load_check', 'periodic_check', 'deferred_after_recording', 'settings']);

// A source the tray gave ("<payload>_check"): only those report that nothing was found.
function fromTray(source: UpdateCheckSource): boolean {
  return !OWN_SOURCES.has(source);
}

// The start check runs once per window, whichever page mounts the offer first.
let startChecked = false;
export function resetUpdateStartCheck(): void { startChecked = false; }

function showAvailable(offer: UpdateOffer): void {
  const { installing, newVersion } = offer.state;
  toast.show({
    id: UPDATE_TOAST,
    text: UPDATE_TEXTS.available(newVersion),
    busy: installing,
    action: installing
      ? { label: UPDATE_TEXTS.installing, run: () => {}, disabled: true }
      : {
          label: UPDATE_TEXTS.install,
          run: () => {
            void analytics.track('desktop_update_toast_clicked');
            void offer.install('update_toast');
          },
        },
    onClose: () => { void analytics.track('desktop_update_toast_closed'); },
  });
}

function shown(id: string): boolean {
  return toast.all().some((t) => t.id === id);
}

export function UpdateToasts({ idle = true, offer = updateOffer }: { idle?: boolean; offer?: UpdateOffer }) {
  const idleRef = useRef(idle);
  // An update found while a recording ran, to be checked again once it is over.
  const deferred = useRef(false);

  useEffect(() => {
    const offChecked = offer.onChecked((r: CheckResult) => {
      if (r.error !== null) return;
      if (!r.update) {
        if (fromTray(r.source)) toast.show({ id: NO_UPDATE_TOAST, text: UPDATE_TEXTS.none });
        return;
      }
      if (!idleRef.current) {
        deferred.current = true;
        return;
      }
      showAvailable(offer);
      void analytics.track('desktop_update_toast_shown', { source: r.source });
    });
    let lastError = offer.state.error;
    let lastInstalling = offer.state.installing;
    const offState = offer.subscribe(() => {
      const { error, installing, updateAvailable } = offer.state;
      if (error !== null && error !== lastError) {
        toast.close(UPDATE_TOAST);
        toast.show({ id: UPDATE_ERROR_TOAST, text: UPDATE_TEXTS.error });
      } else if (installing !== lastInstalling && shown(UPDATE_TOAST)) {
        showAvailable(offer);
      } else if (!updateAvailable && !installing && shown(UPDATE_TOAST)) {
        toast.close(UPDATE_TOAST);
      }
      lastError = error;
      lastInstalling = installing;
    });
    const tray = listen<string>('tray-check-updates', (e) => {
      void offer.check(`${typeof e.payload === 'string' ? e.payload : String(e.payload)}_check`);
    });
    const timer = setInterval(() => { void offer.check('periodic_check'); }, PERIODIC_CHECK_MS);
    if (!startChecked) {
      startChecked = true;
      void offer.check('app_load_check');
    }
    return () => {
      offChecked();
      offState();
      clearInterval(timer);
      void tray.then((f) => f()).catch(() => {});
    };
  }, [offer]);

  useEffect(() => {
    idleRef.current = idle;
    if (!idle) {
      // A restart now would lose the recording: the offer waits for the end.
      if (shown(UPDATE_TOAST)) {
        toast.close(UPDATE_TOAST);
        deferred.current = true;
      }
      return;
    }
    if (deferred.current) {
      deferred.current = false;
      void offer.check('deferred_after_recording');
    }
  }, [idle, offer]);

  return null;
}
