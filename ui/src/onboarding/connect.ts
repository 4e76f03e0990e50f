// Connecting an integration: the web application's connect page opens in the browser,
// which comes back through the program's integration deep link.
import { invoke } from '../lib/bridge';
import { getJson } from '../lib/http';
import { stage } from '../lib/stage';
import type { Integration } from './model';

export const INTEGRATION_CALLBACK = 'tolvex://integration/callback';

export function connectLink(providerId: string): string {
  const q = new URLSearchParams();
  q.append('providerId', providerId);
  q.append('redirectTo', INTEGRATION_CALLBACK);
  return `${stage().webAppOrigin.replace(/\/+$/, '')}/analytics/desktop/integration-connect?${q.toString()}`;
}

export function openConnect(providerId: string): Promise<unknown> {
  return invoke('plugin:opener|open_url', { url: connectLink(providerId) });
}

export async function fetchIntegrations(): Promise<Integration[]> {
  const answer = await getJson<{ integrations?: Integration[] }>('/integrations', { cached: false });
  return Array.isArray(answer?.integrations) ? answer.integrations : [];
}

// The calendars the calendar step always offers, with the catalogue's own calendars
// after them; each with the catalogue's state when it lists it.
export const CALENDAR_PROVIDERS = ['google_calendar', 'microsoft_calendar'];
export function calendarChoices(integrations: Integration[]): Integration[] {
  const listed = integrations.filter((i) => i.kind === 'calendar');
  const known = CALENDAR_PROVIDERS.map((id) => listed.find((i) => i.id === id) ?? { id, kind: 'calendar' as const, connected: false });
  return [...known, ...listed.filter((i) => !CALENDAR_PROVIDERS.includes(i.id))];
}

// "google_calendar" -> "Google Calendar".
export function providerName(id: string): string {
  return id.split(/[_-]+/).filter(Boolean).map((w) => w[0].toUpperCase() + w.slice(1)).join(' ');
}
