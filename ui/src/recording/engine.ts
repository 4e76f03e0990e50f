// What the provider asks of either flow.
import { createContext } from 'react';
import { listen, type BridgeEvent } from '../lib/bridge';
import type { PermissionAnswers } from '../lib/permissions';
import type { AudioInputDevice, CalendarEvent, RecordingState, StartOptions, StartSource, StopSource } from './model';
import type { Published } from './store';

export interface Snapshot { state: RecordingState; flowId: number; stopSignalled: boolean }

export interface ExternalStart { source?: StartSource; associatedEvent?: CalendarEvent | null; detectedPlatform?: string | null }

export interface FlowEngine {
  readonly snapshot: Published<Snapshot>;
  // Starts the listeners and timers; the answer ends them.
  attach(): () => void;
  start(options?: StartOptions): Promise<void>;
  stop(source?: StopSource): Promise<void>;
  abortOptedOut(): Promise<void>;
  // The permissions modal's "Start Recording", and its cancel or close.
  permissionsDone(): Promise<void>;
  permissionsCancelled(): Promise<void>;
  // Fresh permission answers from a request of the modal.
  permissionAnswers(answers: PermissionAnswers): void;
  // The consent reminder's "Start Recording", and its cancel or close (legacy flow).
  consentConfirmed(): Promise<void>;
  consentCancelled(): void;
  // The microphone chosen in the menu (or found at start).
  selectDevice(device: AudioInputDevice | null): void;
}

// Registers bridge listeners and returns one function that removes them all.
export function listenAll(entries: [string, (e: BridgeEvent<any>) => void][]): () => void {
  const pending = entries.map(([name, fn]) => listen(name, fn).catch(() => null));
  return () => { for (const p of pending) void p.then((un) => un?.()).catch(() => {}); };
}

// The running flow, for the provider's own modals and controls.
export const EngineContext = createContext<FlowEngine | null>(null);
