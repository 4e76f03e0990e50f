import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { brotliCompressSync, gzipSync } from 'node:zlib';
import { it } from 'vitest';
import { haveBinaries, Program } from '../e2e/support/harness';

// The bundle the measured program embeds: TOLVEX_UI_OUT_DIR, else its build tree's
// ui/dist (the program is <build>/src/app/tolvex-desktop), else the main tree's.
const dist = `${process.env.TOLVEX_UI_OUT_DIR
  ?? (process.env.TOLVEX_DESKTOP_BIN ? join(dirname(process.env.TOLVEX_DESKTOP_BIN), '../../ui/dist')
    : new URL('../../build/main/ui/dist', import.meta.url).pathname)}/`;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));
}
function sizes(paths: string[]) {
  let raw = 0, gzip = 0, brotli = 0;
  for (const p of paths) {
    const b = new Uint8Array(readFileSync(p));
    raw += b.length;
    gzip += gzipSync(b, { level: 9 }).length;
    brotli += brotliCompressSync(b).length;
  }
  return { raw, gzip, brotli };
}
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

it('prints the bundle sizes and the time to the landing page', async () => {
  const all = files(dist);
  const index = readFileSync(join(dist, 'index.html'), 'utf8');
  const firstLoad = [join(dist, 'index.html'),
    ...[...index.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => join(dist, m[1]))];
  console.log('bundle total       ', JSON.stringify(sizes(all)));
  console.log('bundle first load  ', JSON.stringify(sizes(firstLoad)));
  // Every script chunk, those loaded only on demand marked as such.
  for (const p of all.filter((f) => f.endsWith('.js')).sort()) {
    const name = p.slice(dist.length);
    console.log(`  ${firstLoad.includes(p) ? 'first load' : 'on demand '} ${name.padEnd(40)} ${JSON.stringify(sizes([p]))}`);
  }
  if (!haveBinaries()) { console.log('timings skipped: program or chromium not found'); return; }

  const program = new Program();
  await program.start();
  // A blank page served the same way, measured in the same chromium.
  const blank = createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><div id="root"></div><script type="module">document.getElementById("root").textContent="ready"</script>');
  }).listen(0, '127.0.0.1');
  await new Promise((r) => blank.once('listening', r));
  const blankUrl = `http://127.0.0.1:${(blank.address() as { port: number }).port}/`;
  try {
    const landing: number[] = [];
    const plain: number[] = [];
    for (let i = 0; i < 5; i++) {
      const context = await program.browser!.newContext();
      const page = await context.newPage();
      let t0 = Date.now();
      await page.goto(program.pageUrl('main'), { waitUntil: 'commit' });
      await page.getByText('Welcome to Tolvex!').waitFor();
      landing.push(Date.now() - t0);
      t0 = Date.now();
      await page.goto(blankUrl, { waitUntil: 'commit' });
      await page.getByText('ready').waitFor();
      plain.push(Date.now() - t0);
      await context.close();
    }
    console.log(`landing first render: median ${median(landing)} ms of ${JSON.stringify(landing)}`);
    console.log(`blank page:           median ${median(plain)} ms of ${JSON.stringify(plain)}`);
  } finally {
    blank.close();
    await program.stop();
  }
});
