// The update offer of the main layout: its toast only while the recording flow is idle.
import { useRecordingFlow } from '../recording/model';
import { UpdateToasts } from './UpdateToasts';

export function LayoutUpdates() {
  const flow = useRecordingFlow();
  return <UpdateToasts idle={flow.state.step === 'IDLE'} />;
}
