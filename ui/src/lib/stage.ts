// The build's stage record: compiled in by Vite from the configuration values,
// replaced by the effective values a development-tier program injects beside the
// bridge (window.__TOLVEX_STAGE__), so the interface follows a local service.
export interface StageRecord {
  stage: string;
  apiBaseUrl: string;
  webAppOrigin: string;
  helpUrl: string;
  surveyUrl: string;
  privacyUrl: string;
  tracking: {
    enabled: boolean;
    debug: boolean;
    analyticsToken: string;
    gateKey: string;
    gateBaseUrl: string;
    dsn: string;
  };
  flags: { updatesDisabled: boolean; darkModeEnabled: boolean };
}

declare const __TOLVEX_STAGE_RECORD__: StageRecord;
declare global {
  interface Window { __TOLVEX_STAGE__?: Partial<StageRecord> }
}

export function stage(): StageRecord {
  const injected = typeof window !== 'undefined' ? window.__TOLVEX_STAGE__ : undefined;
  const base = __TOLVEX_STAGE_RECORD__;
  if (!injected) return base;
  const merged = { ...base, ...injected, tracking: { ...base.tracking, ...(injected.tracking ?? {}) },
                   flags: { ...base.flags, ...(injected.flags ?? {}) } };
  // The help, survey and privacy pages live on the web application: when the
  // program names another origin, those it does not name follow it.
  if (injected.webAppOrigin) {
    for (const key of ['helpUrl', 'surveyUrl', 'privacyUrl'] as const) {
      if (injected[key] === undefined) merged[key] = rebased(base[key], base.webAppOrigin, injected.webAppOrigin);
    }
  }
  return merged;
}

// `url` moved from `from` onto `to` when it lies on `from`; otherwise unchanged.
function rebased(url: string, from: string, to: string): string {
  const origin = from.replace(/\/+$/, '');
  if (url !== origin && !url.startsWith(origin + '/')) return url;
  return to.replace(/\/+$/, '') + url.slice(origin.length);
}

export const APP_VERSION = '1.30.2';
