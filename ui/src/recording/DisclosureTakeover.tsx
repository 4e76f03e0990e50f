// The full-panel notice the live dashboard shows the first time a recording runs in a flow.
export interface DisclosureTakeoverProps {
  // The session the dashboard shows (its route's id, "offline" for an offline session).
  sessionId: string;
}

export function DisclosureTakeover(_props: DisclosureTakeoverProps) {
  return null;
}
