import { useEffect } from 'react';
import { useParams } from 'react-router-dom';
import { emit } from '../lib/bridge';

export function Placeholder({ name }: { name: string }) {
  return (
    <section className="placeholder">
      <h2>{name}</h2>
      <p>This page comes from the shared web application and is not part of the desktop program.</p>
    </section>
  );
}

// The report page tells the native side which report is on screen.
export function ReportPlaceholder() {
  const { sessionId = '' } = useParams();
  useEffect(() => {
    void emit('viewing-report', { sessionId }).catch(() => {});
    void emit('viewed-completed-report', { sessionId }).catch(() => {});
    return () => { void emit('viewing-report', { sessionId: null }).catch(() => {}); };
  }, [sessionId]);
  return <Placeholder name="Report" />;
}
