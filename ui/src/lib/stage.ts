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
  return { ...base, ...injected, tracking: { ...base.tracking, ...(injected.tracking ?? {}) },
           flags: { ...base.flags, ...(injected.flags ?? {}) } };
}

export const APP_VERSION = '1.30.2';
