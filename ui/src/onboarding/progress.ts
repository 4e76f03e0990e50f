// The onboarding progress as the native side keeps it per user, and what this window
// has learned about it.
import { invoke, type CommandName } from '../lib/bridge';
import { log } from '../lib/logger';
import type { OnboardingProgress, StepId } from './model';

export interface UserMetadata { userId?: number; onboardingProgress?: OnboardingProgress }

// Set once onboarding was completed in this window: the gate then lets the layout open.
export const onboardingRun = { completed: false, progress: null as OnboardingProgress | null };

function keep(metadata: UserMetadata | null | undefined): UserMetadata | null {
  const progress = metadata?.onboardingProgress;
  if (progress) {
    onboardingRun.progress = progress;
    if (progress.isComplete === true) onboardingRun.completed = true;
  }
  return metadata ?? null;
}

export function getUserMetadata(userId: string | number): Promise<UserMetadata | null> {
  return invoke<UserMetadata>('get_user_metadata', { userId }).then(keep);
}

// The changing commands: a failure is logged with its text and answers null.
function change(cmd: CommandName, args: Record<string, unknown>, failure: string): Promise<UserMetadata | null> {
  return invoke<UserMetadata>(cmd, args).then(keep).catch((e) => { log.error(failure, e); return null; });
}

export function reconcileArm(userId: string | number, currentArm: string): Promise<UserMetadata | null> {
  return change('cmd_reconcile_onboarding_arm', { userId, currentArm }, 'Failed to reconcile onboarding arm:');
}

export function syncEnabledSteps(userId: string | number, enabledSteps: StepId[]): Promise<UserMetadata | null> {
  return change('sync_enabled_steps', { userId, enabledSteps }, 'Failed to sync enabled steps:');
}

export function completeStep(userId: string | number, step: StepId): Promise<UserMetadata | null> {
  return change('complete_onboarding_step', { userId, step }, 'Failed to complete onboarding step:');
}
