// A private sound server for end-to-end tests: a null sink (the computer's audio
// output) and a sine source as the default source (the microphone), on a socket
// in a temporary folder. Ended by the pid it started.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function accepts(socket: string): Promise<boolean> {
  return new Promise((resolve) => {
    const c = createConnection(socket);
    c.once('connect', () => { c.end(); resolve(true); });
    c.once('error', () => resolve(false));
  });
}

export class PulseDaemon {
  readonly dir = mkdtempSync(join(tmpdir(), 'tolvex-pulse-'));
  readonly socket = join(this.dir, 'native');
  private child?: ChildProcess;

  async start(): Promise<void> {
    const script = join(this.dir, 'daemon.pa');
    writeFileSync(script, [
      'load-module module-null-sink sink_name=speakers',
      'load-module module-sine-source source_name=microphone frequency=440',
      'set-default-source microphone',
      'set-default-sink speakers',
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${this.socket}`,
      '',
    ].join('\n'));
    this.child = spawn('/usr/bin/pulseaudio', ['-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no'], {
      env: { ...process.env, HOME: this.dir, XDG_RUNTIME_DIR: this.dir, PULSE_RUNTIME_PATH: this.dir,
             PULSE_STATE_PATH: join(this.dir, 'state') },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    // Its last words, kept for the error when it does not come up.
    let said = '';
    this.child.stderr!.on('data', (d) => { said = (said + d.toString()).slice(-2000); });
    const end = Date.now() + 10_000;
    while (!(await accepts(this.socket))) {
      const ended = this.child.exitCode ?? this.child.signalCode;
      if (ended !== null || Date.now() > end) {
        const how = ended !== null ? `it ended with ${ended}` : 'not listening after 10 s';
        throw new Error(`the test sound server did not start (${how}): ${said.trim()}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // What a client of this server sets in its environment.
  server(): string { return `unix:${this.socket}`; }

  // Sets the microphone's volume (in percent of its normal level), so that a
  // test can change what is recorded and wait for what follows from it.
  setMicrophoneVolume(percent: number): Promise<void> {
    return new Promise((resolve, reject) => {
      execFile('/usr/bin/pactl', ['-s', this.server(), 'set-source-volume', 'microphone', `${percent}%`],
               { timeout: 10_000 }, (error, _out, err) => (error ? reject(new Error(`pactl: ${err || error.message}`)) : resolve()));
    });
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (child && child.exitCode === null && child.pid !== undefined) {
      await new Promise<void>((resolve) => {
        const timer = setTimeout(() => { try { process.kill(child.pid!, 'SIGKILL'); } catch { /* gone */ } }, 5000);
        child.once('exit', () => { clearTimeout(timer); resolve(); });
        try { process.kill(child.pid!, 'SIGTERM'); } catch { resolve(); }
      });
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
