// A page of the program opened in a browser (the program runs without a
// display) names its window with `?label=` in its address; the router drops
// that query at its first navigation, and a reload or a bookmark of the
// path then comes back without the bridge. The page keeps its label for the
// tab and, loaded without a bridge, loads itself again with it; the server
// adds the bridge for the browser that holds the run's cookie.
const KEY = 'tolvex_window_label';

// The address to load instead, or null to start here.
export function addressWithLabel(loc: Pick<Location, 'protocol' | 'href'>, storage: Storage,
                                 transportLabel: string | undefined): string | null {
  if (loc.protocol !== 'http:' && loc.protocol !== 'https:') return null;
  if (transportLabel !== undefined) {
    storage.setItem(KEY, transportLabel);
    return null;
  }
  const url = new URL(loc.href);
  // Already named: without a bridge all the same (no cookie, an unknown
  // window), so loading again would only loop.
  if (url.searchParams.has('label')) return null;
  url.searchParams.set('label', storage.getItem(KEY) ?? 'main');
  return url.toString();
}
