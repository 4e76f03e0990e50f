// Saving a report's downloadable file through the native side, with its toasts.
import { invoke, listen } from './bridge';
import { log } from './logger';
import { errorReporter } from './telemetry';
import { toast } from '../components/Toasts';

const TOAST = 'save-report-asset';

export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? path : path.slice(0, i);
}

export async function saveReportAsset(url: string, defaultName: string, wait = (ms: number) => new Promise((r) => setTimeout(r, ms))): Promise<void> {
  let shown = false;
  let percent = 0;
  const unlisten = await listen<{ downloaded_bytes: number; total_bytes: number }>('save-report-asset-progress', (e) => {
    const { downloaded_bytes, total_bytes } = e.payload;
    if (!total_bytes) return;
    const next = Math.ceil((downloaded_bytes / total_bytes) * 100);
    if (!shown) { shown = true; percent = next; toast.show({ id: TOAST, text: 'Saving file...', progress: next }); }
    else if (percent < 100) { percent = next; toast.update(TOAST, { progress: next }); }
  });
  try {
    const path = await invoke<string>('cmd_save_report_asset', { url, defaultName });
    await wait(1000);
    toast.show({ id: TOAST, text: 'File saved', progress: 100, action: { label: 'Open Folder', run: () => {
      invoke('plugin:opener|open_path', { path: folderOf(path) }).catch((e) => log.error(e));
      toast.close(TOAST);
    } } });
  } catch (e) {
    toast.close(TOAST);
    if (e === 'Cancelled') return;
    log.error('Failed to save report asset', e);
    void errorReporter.capture(e);
    toast.show({ id: TOAST + '-error', text: 'There was a problem saving this asset' });
  } finally {
    void unlisten();
  }
}
