// Typed access to the native bridge (window.__TOLVEX_BRIDGE__, loaded before the page).
// Command names are those of the native command table, listed at build time, so a
// call to a command the table does not have fails the type check; the names of
// plugin commands ("plugin:<plugin>|<command>") are the plugins' own.
import type { CommandName } from '@generated/commands';

export type { CommandName };
export type PluginCommandName = `plugin:${string}|${string}`;

export interface BridgeEvent<T> { event: string; id: number; payload: T }
export type EventTarget = { kind: 'Any' } | { kind: 'AnyLabel' | 'Window'; label: string };
export type UnlistenFn = () => Promise<unknown>;

interface NativeChannel { id: number; onmessage: (m: unknown) => void }
interface NativeBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  Channel: new (onmessage?: (m: unknown) => void) => NativeChannel;
  event: {
    listen(event: string, handler: (e: BridgeEvent<unknown>) => void, options?: { target?: EventTarget }): Promise<UnlistenFn>;
    emit(event: string, payload?: unknown): Promise<unknown>;
  };
}

declare global {
  interface Window {
    __TOLVEX_BRIDGE__?: NativeBridge;
    __TOLVEX_TRANSPORT__?: { label?: string };
  }
}

function native(): NativeBridge {
  const b = window.__TOLVEX_BRIDGE__;
  if (!b) throw new Error('native bridge unavailable');
  return b;
}

export function invoke<T = unknown>(cmd: CommandName | PluginCommandName, args?: Record<string, unknown> | Uint8Array): Promise<T> {
  try {
    return native().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: string, handler: (e: BridgeEvent<T>) => void,
                          target: EventTarget = { kind: 'Any' }): Promise<UnlistenFn> {
  return native().event.listen(event, handler as (e: BridgeEvent<unknown>) => void, { target });
}

export function emit(event: string, payload?: unknown): Promise<unknown> {
  return native().event.emit(event, payload);
}

export class Channel<T> {
  private readonly inner: NativeChannel;
  constructor(onmessage: (m: T) => void) {
    this.inner = new (native().Channel)(onmessage as (m: unknown) => void);
  }
  get id(): number { return this.inner.id; }
  toJSON(): string { return '__channel__:' + this.inner.id; }
}

// The window's label as the backend's transport names it.
export function windowLabel(): string {
  return window.__TOLVEX_TRANSPORT__?.label ?? 'main';
}

// A label beginning "notification" is the notification window.
export function windowKind(label: string): string {
  return label.startsWith('notification') ? 'notification' : label;
}

export function windowClass(label: string): string {
  return 'window-' + windowKind(label);
}

// The text of a rejected command (a string, or an object with a message).
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  try { return JSON.stringify(e); } catch { return String(e); }
}
