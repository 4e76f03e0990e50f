// The main window's memory after an hour of live transcript: a finished turn every
// 4 s, each preceded by 5 growing fragments, and one turn of 10,000 words, fed
// through test control on playwright's clock. The JS heap (after a collection) and
// the DOM node count are printed beside those of a blank Vite page in the same
// chromium, as "ratio: <case> <ours/peer>". Printed, never judged.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { it } from 'vitest';
import { createServer } from 'vite';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from '../e2e/support/harness';

const TURNS = 900;
const FRAGMENTS = 5;
const LONG_TURN = 450;
const LONG_WORDS = 10_000;

async function metrics(page: Page): Promise<{ heap: number; nodes: number }> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  const value = (name: string) => list.find((m) => m.name === name)?.value ?? NaN;
  await cdp.detach();
  return { heap: value('JSHeapUsedSize'), nodes: value('Nodes') };
}

function message(type: string, id: string, start: number, count: number) {
  const words = Array.from({ length: count }, (_, i) => ({ word: ` w${i} `, startTimeMs: start + i, endTimeMs: start + i + 1 }));
  return { type, data: { id, speaker: 'Speaker ' + (Number(id.slice(1)) % 3), startTimeMs: start, endTimeMs: start + 4000, words } };
}

it('prints the transcript memory beside a blank Vite page', async () => {
  if (!haveBinaries()) { console.log('transcript bench skipped: program or chromium not found'); return; }
  const program = new Program();
  const blankRoot = mkdtempSync(join(tmpdir(), 'tolvex-blank-'));
  writeFileSync(join(blankRoot, 'index.html'),
                '<!doctype html><div id="root"></div><script type="module" src="/main.js"></script>');
  writeFileSync(join(blankRoot, 'main.js'), 'document.getElementById("root").textContent = "ready";');
  const vite = await createServer({ root: blankRoot, configFile: false, logLevel: 'silent', server: { host: '127.0.0.1', port: 0 } });
  await vite.listen();
  try {
    await program.start({ signedIn: true });
    await program.service.control('POST', '/gates', { gates: { desktop_new_audio_pipeline: true } });
    await program.service.control('POST', '/sessions', { id: 'bench-1', state: 'active' });
    const main = await program.open('main', { clock: true });
    await until('the home page', () => new URL(main.url()).pathname === '/home');
    const emit = (event: string, payload: unknown) => program.control.request({ op: 'emit', event, payload });
    await emit('open-desktop-page', { pageRoute: '/dashboard/bench-1/transcript' });
    await until('the dashboard', () => new URL(main.url()).pathname === '/dashboard/bench-1/transcript');

    const t0 = Date.now();
    for (let turn = 0; turn < TURNS; turn++) {
      const id = 't' + turn;
      const start = turn * 4000;
      const words = turn === LONG_TURN ? LONG_WORDS : 12;
      for (let f = 1; f <= FRAGMENTS; f++) await emit('broadcast-transcript', message('partial', id, start, Math.ceil((words * f) / (FRAGMENTS + 1))));
      await emit('broadcast-transcript', message('turn', id, start, words));
      await main.clock.runFor(4000);
    }
    await until('the last turn', () => main.evaluate(() => document.querySelector('.transcript')?.textContent?.includes('w11') ?? false));
    const shown = await main.locator('.transcript .turn').count();
    const ours = await metrics(main);

    const context = await program.browser!.newContext();
    const blank = await context.newPage();
    await blank.goto(`http://127.0.0.1:${(vite.httpServer!.address() as { port: number }).port}/`);
    await blank.getByText('ready').waitFor();
    const peer = await metrics(blank);
    await context.close();

    console.log(`fed ${TURNS} turns x ${FRAGMENTS + 1} messages (one of ${LONG_WORDS} words) in ${Date.now() - t0} ms; rows drawn: ${shown}`);
    console.log(`main window: heap ${(ours.heap / 1048576).toFixed(1)} MiB, ${ours.nodes} DOM nodes`);
    console.log(`blank Vite page: heap ${(peer.heap / 1048576).toFixed(1)} MiB, ${peer.nodes} DOM nodes`);
    console.log(`ratio: transcript_js_heap ${(ours.heap / peer.heap).toFixed(2)}`);
    console.log(`ratio: transcript_dom_nodes ${(ours.nodes / peer.nodes).toFixed(2)}`);
  } finally {
    await program.stop();
    await vite.close();
    rmSync(blankRoot, { recursive: true, force: true });
  }
});
