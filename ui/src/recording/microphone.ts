// The microphones and the one in use: the setting `default_audio_input` when that
// device exists, else the one the native side marks selected.
import { invoke } from '../lib/bridge';
import { settingsCache } from '../lib/settings';
import type { AudioInputDevice } from './model';

export interface AudioInputs { devices: AudioInputDevice[]; selected: AudioInputDevice | null }

export async function loadAudioInputs(): Promise<AudioInputs> {
  const [devices, settings] = await Promise.all([
    invoke<AudioInputDevice[] | null>('cmd_list_audio_inputs'),
    settingsCache.get().catch(() => ({} as Record<string, unknown>)),
  ]);
  const list = devices ?? [];
  const stored = settings?.default_audio_input;
  const selected = list.find((d) => d.id === stored) ?? list.find((d) => d.isSelected) ?? null;
  return { devices: list, selected };
}

export async function chooseAudioInput(device: AudioInputDevice): Promise<void> {
  await invoke('cmd_set_audio_input', { deviceId: device.id });
  await settingsCache.set('default_audio_input', device.id);
}
