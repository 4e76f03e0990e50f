// The interface's logger: the web view console and, once per logged argument,
// "plugin:log|log" with the numeric level and the caller's location.
import { invoke } from './bridge';
import { stage } from './stage';

export const LEVELS = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
export type Level = keyof typeof LEVELS;

export function threshold(stageName: string): number {
  if (stageName === 'production') return LEVELS.info;
  if (stageName === 'development') return LEVELS.trace;
  return LEVELS.debug;
}

// One stack frame line ("    at fn (file:line:col)", "    at file:line:col" or
// "fn@file:line:col") as "fn@file:line:col", "<anonymous>@..." without a name.
export function frameLocation(frame: string): string {
  const line = frame.trim();
  let m = /^at (?:(.+?) \()?(.+):(\d+):(\d+)\)?$/.exec(line);
  if (m) return `${m[1] ?? '<anonymous>'}@${m[2]}:${m[3]}:${m[4]}`;
  m = /^(.*)@(.+):(\d+):(\d+)$/.exec(line);
  if (m) return `${m[1] || '<anonymous>'}@${m[2]}:${m[3]}:${m[4]}`;
  return '<anonymous>@' + line;
}

function callerLocation(): { location: string; file?: string; line?: number } {
  const frames = (new Error().stack ?? '').split('\n').filter((l) => /:\d+:\d+\)?$/.test(l.trim()));
  // frames[0] is this function, [1] the level method, [2] the caller.
  const frame = frames[2] ?? frames[frames.length - 1];
  if (!frame) return { location: '<anonymous>' };
  const location = frameLocation(frame);
  const m = /@(.+):(\d+):\d+$/.exec(location);
  return { location, file: m?.[1], line: m ? Number(m[2]) : undefined };
}

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.stack ?? value.message;
  try { return JSON.stringify(value) ?? String(value); } catch { return String(value); }
}

const consoleOf: Record<Level, (...a: unknown[]) => void> = {
  trace: (...a) => console.debug(...a), debug: (...a) => console.debug(...a),
  info: (...a) => console.info(...a), warn: (...a) => console.warn(...a), error: (...a) => console.error(...a),
};

function write(level: Level, args: unknown[]): void {
  const n = LEVELS[level];
  if (n < threshold(stage().stage)) return;
  consoleOf[level](...args);
  const where = callerLocation();
  for (const arg of args) {
    invoke('plugin:log|log', { level: n, message: text(arg), location: where.location, file: where.file,
                               line: where.line, keyValues: {} })
      .catch(() => {});
  }
}

export const log = {
  trace: (...a: unknown[]) => write('trace', a),
  debug: (...a: unknown[]) => write('debug', a),
  info: (...a: unknown[]) => write('info', a),
  warn: (...a: unknown[]) => write('warn', a),
  error: (...a: unknown[]) => write('error', a),
};
