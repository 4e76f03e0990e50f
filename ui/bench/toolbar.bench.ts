// The toolbar's level bars while recording from the private sound server's
// sine microphone: animation frames, bar updates and spectrum answers per
// second, the 95th-percentile frame interval and the frames dropped (an
// interval longer than two frames), beside a blank page in the same chromium
// and run. Printed, never judged.
import { createServer } from 'node:http';
import { it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program } from '../e2e/support/harness';
import { calls, openSpied } from '../e2e/support/spy';

const SECONDS = Number(process.env.TOLVEX_BENCH_SECONDS ?? 60);
const FRAME_MS = 1000 / 60;
// Chromium draws no animation frames for a page a few dozen pixels high.
const VIEWPORT = { width: 800, height: 200 };

interface Frames { frames: number; updates: number; p95: number; dropped: number }

// Frames and intervals over `seconds`, and how often the level bars changed.
function measure(page: Page, seconds: number): Promise<Frames> {
  return page.evaluate(async ({ seconds, frameMs }) => {
    const intervals: number[] = [];
    let updates = 0;
    const observer = new MutationObserver((records) => {
      if (records.some((r) => (r.target as Element).classList?.contains('waveform-bar'))) updates++;
    });
    observer.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['style'] });
    await new Promise<void>((done) => {
      let last = performance.now();
      const end = last + seconds * 1000;
      const tick = (now: number) => {
        intervals.push(now - last);
        last = now;
        if (now < end) requestAnimationFrame(tick); else done();
      };
      requestAnimationFrame(tick);
    });
    observer.disconnect();
    const sorted = [...intervals].sort((a, b) => a - b);
    return { frames: intervals.length, updates, p95: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
             dropped: intervals.filter((i) => i > 2 * frameMs).length };
  }, { seconds, frameMs: FRAME_MS });
}

function ratio(name: string, ours: number, peer: number): void {
  const value = peer === 0 ? (ours === 0 ? 1 : Infinity) : ours / peer;
  console.log(`ratio: ${name} ${value.toFixed(3)}`);
}

it('prints the toolbar level bars\' frame figures beside a blank page', async () => {
  if (!haveBinaries()) { console.log('skipped: program or chromium not found'); return; }
  const program = new Program();
  await program.start({ pulse: true });
  const blank = createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><div id="root"></div><script type="module">document.getElementById("root").textContent="ready"</script>');
  }).listen(0, '127.0.0.1');
  await new Promise((r) => blank.once('listening', r));
  try {
    const page = await openSpied(program, 'toolbar', { viewport: VIEWPORT });
    await page.getByLabel('Start Recording').waitFor();
    await program.control.request({ op: 'invoke', window: 'main', cmd: 'cmd_start_recording',
      args: { sessionId: null, associatedEventId: null, recordingFilename: 'toolbar_bench', detectedPlatform: null } });
    await page.getByLabel('Stop Recording').waitFor();
    const answeredBefore = (await calls(page, 'cmd_get_audio_spectrum')).filter((c) => c.done).length;
    const ours = await measure(page, SECONDS);
    const answers = (await calls(page, 'cmd_get_audio_spectrum')).filter((c) => c.done).length - answeredBefore;
    await program.control.request({ op: 'invoke', window: 'main', cmd: 'cmd_stop_recording', args: {} });
    await page.context().close();

    const context = await program.browser!.newContext({ viewport: VIEWPORT });
    const peerPage = await context.newPage();
    await peerPage.goto(`http://127.0.0.1:${(blank.address() as { port: number }).port}/`);
    await peerPage.getByText('ready').waitFor();
    const peer = await measure(peerPage, SECONDS);
    await context.close();

    const perSecond = (n: number) => (n / SECONDS).toFixed(1);
    console.log(`toolbar over ${SECONDS} s: ${ours.frames} frames (${perSecond(ours.frames)}/s), bar updates ` +
                `${perSecond(ours.updates)}/s, spectrum answers ${perSecond(answers)}/s, p95 interval ` +
                `${ours.p95.toFixed(1)} ms, dropped ${ours.dropped} (target: 30 fps, none dropped)`);
    console.log(`blank page over ${SECONDS} s: ${peer.frames} frames (${perSecond(peer.frames)}/s), p95 interval ` +
                `${peer.p95.toFixed(1)} ms, dropped ${peer.dropped}`);
    ratio('toolbar-frames', ours.frames, peer.frames);
    ratio('toolbar-p95-interval', ours.p95, peer.p95);
    ratio('toolbar-dropped', ours.dropped, peer.dropped);
  } finally {
    blank.close();
    await program.stop();
  }
});
