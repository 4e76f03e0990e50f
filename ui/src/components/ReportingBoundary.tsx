import { Component, type ErrorInfo, type ReactNode } from 'react';
import { log } from '../lib/logger';
import { errorReporter } from '../lib/telemetry';

interface Props {
  // The log line and the report's grouping name ("toolbar-error-boundary").
  message: string;
  fingerprint: string;
  // What the window does after the report (hide itself, dismiss its card).
  onError: () => void;
  children: ReactNode;
}

// Catches a rendering error below it: logs it, reports it tagged as an error
// boundary's with the component stack, calls `onError` and renders nothing.
export class ReportingBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() { return { failed: true }; }
  componentDidCatch(error: Error, info: ErrorInfo) {
    log.error(this.props.message, error);
    void errorReporter.capture(error, 'other', {
      tags: { errorBoundary: 'true' },
      extra: { componentStack: info.componentStack ?? '' },
      fingerprint: [this.props.fingerprint, error.name],
    });
    this.props.onError();
  }
  render() { return this.state.failed ? null : this.props.children; }
}
