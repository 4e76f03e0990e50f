// Where the user signs in from decides the consent reminder's wording: an
// all-party-consent country, or a US state that requires every party's consent.
import { getJson } from '../lib/http';
import { log } from '../lib/logger';

export interface LoginSession { ip_country?: string | null; ip_region?: string | null; [key: string]: unknown }
export type ConsentLocation = 'country' | 'state' | null;

const COUNTRIES: string[][] = [
  ['australia', 'au', 'aus'], ['bahrain', 'bh', 'bhr'], ['france', 'fr', 'fra'], ['germany', 'de', 'deu'],
  ['indonesia', 'id', 'idn'], ['malaysia', 'my', 'mys'], ['oman', 'om', 'omn'], ['philippines', 'ph', 'phl'],
  ['singapore', 'sg', 'sgp'], ['spain', 'es', 'esp'], ['united arab emirates', 'ae', 'are', 'uae', 'u.a.e.'],
];
const UNITED_STATES = ['us', 'usa', 'united states', 'united states of america'];
const STATES: [string, string][] = [
  ['california', 'ca'], ['connecticut', 'ct'], ['delaware', 'de'], ['florida', 'fl'], ['illinois', 'il'],
  ['maryland', 'md'], ['massachusetts', 'ma'], ['michigan', 'mi'], ['montana', 'mt'], ['nevada', 'nv'],
  ['new hampshire', 'nh'], ['oregon', 'or'], ['pennsylvania', 'pa'], ['washington', 'wa'],
];

const norm = (v: unknown) => (typeof v === 'string' ? v.trim().toLowerCase() : '');

// The first sign-in session that matches decides.
export function consentLocation(sessions: LoginSession[]): ConsentLocation {
  for (const s of sessions) {
    const country = norm(s.ip_country);
    if (country && COUNTRIES.some((names) => names.includes(country))) return 'country';
    if (!country || UNITED_STATES.includes(country)) {
      const region = norm(s.ip_region).replace(/^us-/, '');
      if (region && STATES.some((names) => names.includes(region))) return 'state';
    }
  }
  return null;
}

export const LOCATION_TTL_MS = 300_000;
let cached: { at: number; location: Promise<ConsentLocation> } | null = null;

// The location from the user's sign-in sessions, asked of the service at most once per 300 s.
export function lookUpConsentLocation(now = Date.now()): Promise<ConsentLocation> {
  if (cached && now - cached.at < LOCATION_TTL_MS) return cached.location;
  const location = getJson<LoginSession[] | { results?: LoginSession[] }>('/users/me/login-sessions', { cached: false })
    .then((answer) => consentLocation(Array.isArray(answer) ? answer : answer?.results ?? []))
    .catch((e) => { log.warn('Failed to read the sign-in sessions', e); return null; });
  cached = { at: now, location };
  return location;
}

export function forgetConsentLocation(): void { cached = null; }
