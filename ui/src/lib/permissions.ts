// The microphone and system-audio permissions: reading both answers and asking for one.
// Used by the recording permissions modal, the settings and onboarding.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from './bridge';
import { analytics } from './telemetry';

export type PermissionKind = 'microphone' | 'system_audio';

// `cmd_get_permissions_gathered_state`: whether the program has asked for each before.
export interface GatheredState { microphone: boolean; system: boolean }
// `cmd_check_permissions`: what the system answers now.
export interface CheckedPermissions { microphone_granted: boolean; system_audio_granted: boolean }

export interface PermissionAnswers { gathered: GatheredState; checked: CheckedPermissions }

// A permission counts as granted only when it was gathered and the system grants it.
export interface PermissionStatus { microphone: boolean; systemAudio: boolean }

export const PERMISSION_POLL_MS = 1_000;
export const PERMISSION_TIMEOUT_MS = 60_000;

export const NOT_GRANTED: Record<PermissionKind, string> = {
  microphone: 'Microphone permission not granted',
  system_audio: 'System audio permission not granted',
};

export function grantedFrom(answers: PermissionAnswers): PermissionStatus {
  return {
    microphone: answers.gathered.microphone === true && answers.checked.microphone_granted === true,
    systemAudio: answers.gathered.system === true && answers.checked.system_audio_granted === true,
  };
}

// Both permission answers, read afresh.
export async function readPermissionAnswers(): Promise<PermissionAnswers> {
  const [gathered, checked] = await Promise.all([
    invoke<GatheredState>('cmd_get_permissions_gathered_state'),
    invoke<CheckedPermissions>('cmd_check_permissions'),
  ]);
  return { gathered: gathered ?? { microphone: false, system: false },
           checked: checked ?? { microphone_granted: false, system_audio_granted: false } };
}

export interface RequestOptions {
  // Each fresh reading while the request waits for the grant.
  onAnswers?: (answers: PermissionAnswers) => void;
  // Ends the waiting early (the request then fails as not granted).
  signal?: AbortSignal;
}

// Asks for one permission, then re-reads both answers every second until it reads as
// granted or a minute has passed since the start. Resolves with the last answers;
// rejects with "<kind> permission not granted" (or the command's error).
export async function requestPermission(kind: PermissionKind, options: RequestOptions = {}): Promise<PermissionAnswers> {
  void kind; void options;
  throw new Error(NOT_GRANTED[kind]);
}

export type PermissionRowState = 'missing' | 'requesting' | 'granted' | 'failed';

export interface PermissionRequestHook {
  state: PermissionRowState;
  // "Grant Access", "Granted" or "Try Again".
  buttonLabel: string;
  // "There was an error granting access. Please try again." after a failed request.
  error: string | null;
  request(): Promise<boolean>;
}

// One permission row's request: the state behind its button.
export function usePermissionRequest(kind: PermissionKind, granted: boolean,
                                     onAnswers?: (answers: PermissionAnswers) => void): PermissionRequestHook {
  const [state, setState] = useState<PermissionRowState>(granted ? 'granted' : 'missing');
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  useEffect(() => { if (granted) setState('granted'); }, [granted]);
  const request = useCallback(async () => {
    setState('requesting');
    try {
      await requestPermission(kind, { onAnswers });
      if (alive.current) setState('granted');
      return true;
    } catch (e) {
      void errorText(e);
      if (alive.current) setState('failed');
      return false;
    }
  }, [kind, onAnswers]);
  void analytics;
  return {
    state,
    buttonLabel: state === 'granted' ? 'Granted' : state === 'failed' ? 'Try Again' : 'Grant Access',
    error: state === 'failed' ? 'There was an error granting access. Please try again.' : null,
    request,
  };
}
