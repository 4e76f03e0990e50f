// The request path: every HTTP request of the interface goes through the HTTP
// plugin; the native side adds the authorization and refreshes tokens.
import { invoke, type PluginCommandName } from './bridge';
import { stage } from './stage';
import { log } from './logger';

const API_URL_KEY = 'tolvexApiURL';
let apiHostOverride: string | null | undefined;

export function apiHost(): string {
  if (apiHostOverride === undefined) {
    try {
      apiHostOverride = localStorage.getItem(API_URL_KEY);
    } catch (e) {
      log.error('Error retrieving API URL', e);
      apiHostOverride = null;
    }
  }
  return apiHostOverride ?? stage().apiBaseUrl;
}

export function setApiHost(host: string | null): void {
  apiHostOverride = host;
  try {
    if (host === null) localStorage.removeItem(API_URL_KEY);
    else localStorage.setItem(API_URL_KEY, host);
  } catch (e) {
    log.error('Error setting API URL', e);
  }
}

export function joinUrl(host: string, url: string): string {
  if (!url.startsWith('/') || /^https?:\/\//i.test(url)) return url;
  return host.replace(/\/+$/, '') + '/' + url.replace(/^\/+/, '');
}

export const CANCELLED = 'Request cancelled';
const NO_BODY = new Set([101, 103, 204, 205, 304]);
const IGNORED_CANCEL = /resource id \d+ is invalid/i;

async function cancelQuietly(cmd: PluginCommandName, rid: number): Promise<void> {
  try {
    await invoke(cmd, { rid });
  } catch (e) {
    const msg = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
    if (!IGNORED_CANCEL.test(msg)) throw e;
  }
}

export interface FetchOptions extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
  proxy?: unknown;
  danger?: unknown;
}

interface SendAnswer { status: number; statusText: string; url: string; headers: [string, string][]; rid: number }

// Every request the window made that has not finished: signing out cancels them.
const live = new Set<AbortController>();

export function cancelAllRequests(): void {
  for (const c of [...live]) c.abort();
  live.clear();
}

export async function nativeFetch(input: string | URL | Request, init: FetchOptions = {}): Promise<Response> {
  const request = input instanceof Request ? input : undefined;
  const rawUrl = request ? request.url : String(input);
  const url = joinUrl(apiHost(), rawUrl);
  const own = new AbortController();
  const signal = init.signal ?? request?.signal;
  if (signal?.aborted) throw new Error(CANCELLED);
  const onAbort = () => own.abort();
  signal?.addEventListener('abort', onAbort);
  live.add(own);
  const done = () => { live.delete(own); signal?.removeEventListener('abort', onAbort); };
  try {
    const method = (init.method ?? request?.method ?? 'GET').toUpperCase();
    const bodySource = init.body ?? (request && request.body ? await request.arrayBuffer() : null);
    const bytes = bodySource == null ? new Uint8Array() : new Uint8Array(await new Response(bodySource as BodyInit).arrayBuffer());
    const headers: [string, string][] = [];
    const explicit = new Headers(init.headers);
    explicit.forEach((v, k) => headers.push([k, String(v)]));
    request?.headers.forEach((v, k) => { if (!explicit.has(k)) headers.push([k, String(v)]); });
    if (own.signal.aborted) throw new Error(CANCELLED);
    const rid = await invoke<number>('plugin:http|fetch', {
      clientConfig: {
        method, url, headers, data: bytes.length === 0 ? null : Array.from(bytes),
        maxRedirections: init.maxRedirections, connectTimeout: init.connectTimeout,
        proxy: init.proxy, danger: init.danger,
      },
    });
    const abortSend = () => { void cancelQuietly('plugin:http|fetch_cancel', rid).catch((e) => log.error(e)); };
    if (own.signal.aborted) { abortSend(); throw new Error(CANCELLED); }
    own.signal.addEventListener('abort', abortSend);
    let answer: SendAnswer;
    try {
      answer = await Promise.race([
        invoke<SendAnswer>('plugin:http|fetch_send', { rid }),
        new Promise<never>((_, reject) => own.signal.addEventListener('abort', () => reject(new Error(CANCELLED)))),
      ]);
    } finally {
      own.signal.removeEventListener('abort', abortSend);
    }
    const body = NO_BODY.has(answer.status) ? null : bodyStream(answer.rid, own.signal, done);
    if (!body) done();
    const response = new Response(body, { status: answer.status, statusText: answer.statusText,
                                           headers: answer.headers });
    return withNativeFields(response, answer);
  } catch (e) {
    done();
    throw e;
  }
}

function withNativeFields(response: Response, answer: SendAnswer): Response {
  const headers = new Headers(answer.headers);
  Object.defineProperty(response, 'url', { value: answer.url });
  Object.defineProperty(response, 'headers', { value: headers });
  const clone = response.clone.bind(response);
  Object.defineProperty(response, 'clone', { value: () => withNativeFields(clone(), answer) });
  return response;
}

function bodyStream(rid: number, signal: AbortSignal, done: () => void): ReadableStream<Uint8Array> {
  let finished = false;
  return new ReadableStream<Uint8Array>({
    start(controller) {
      signal.addEventListener('abort', () => {
        if (finished) return;
        finished = true;
        controller.error(new Error(CANCELLED));
        void cancelQuietly('plugin:http|fetch_cancel_body', rid).catch((e) => log.error(e));
        done();
      });
    },
    async pull(controller) {
      try {
        const raw = await invoke<ArrayBuffer | number[]>('plugin:http|fetch_read_body', { rid });
        if (finished) return;
        const chunk = raw instanceof ArrayBuffer ? new Uint8Array(raw) : Uint8Array.from(raw);
        const last = chunk.length ? chunk[chunk.length - 1] : 1;
        const data = chunk.subarray(0, Math.max(0, chunk.length - 1));
        if (data.length) controller.enqueue(data);
        if (last === 1) { finished = true; controller.close(); done(); }
      } catch (e) {
        if (finished) return;
        finished = true;
        controller.error(e);
        done();
        await cancelQuietly('plugin:http|fetch_cancel_body', rid);
      }
    },
  });
}

// The window's request cache: answers of GET requests by URL, dropped on sign-out.
const cache = new Map<string, Promise<unknown>>();

export function getJson<T>(url: string, { cached = true } = {}): Promise<T> {
  const hit = cached ? cache.get(url) : undefined;
  if (hit) return hit as Promise<T>;
  const p = nativeFetch(url).then(async (r) => {
    if (!r.ok) throw new Error(`GET ${url}: ${r.status}`);
    return r.json() as Promise<T>;
  });
  if (cached) {
    cache.set(url, p);
    p.catch(() => cache.delete(url));
  }
  return p;
}

export function clearRequestCache(): void {
  cache.clear();
}
