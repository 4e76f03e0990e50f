// The toolbar page in chromium against the real program: the record control
// by injected capture states, the live level bars from the private sound
// server's sine microphone, the size reports and the assistant question.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { calls, clearCalls, openSpied, toMain, windowOf } from './support/spy';

const VIEWPORT = { width: 800, height: 200 };

describe.skipIf(!haveBinaries())('the toolbar', () => {
  const program = new Program();
  beforeAll(() => program.start({ pulse: true }));
  afterAll(() => program.stop());

  const capture = (payload: unknown) => program.control.request({ op: 'emit', event: 'recording-state-changed', payload });
  const toolbarWindow = () => windowOf(program, 'toolbar');
  const sizes = async (page: Page) => (await calls(page, 'set_toolbar_size')).map((c) => c.args.size);

  it('shows "Stop Recording" for an injected Recording, keeps it on Error, and stops through the legacy command', async () => {
    const page = await openSpied(program, 'toolbar', { viewport: VIEWPORT });
    await page.getByLabel('Start Recording').waitFor();
    await capture({ Recording: { started_at_unix_ms: 1 } });
    await page.getByLabel('Stop Recording').waitFor();
    expect(await page.locator('.toolbar-recording-dot').count()).toBe(1);
    // A listener of the test's own, registered after the page's, sees each state after the page did.
    await page.evaluate(() => {
      const w = window as any;
      w.__states = [];
      return w.__TOLVEX_BRIDGE__.event.listen('recording-state-changed', (e: any) => w.__states.push(e.payload));
    });
    await capture('Error');
    await capture('Cancelled');
    await until('both states', () => page.evaluate(() => (window as any).__states.length === 2));
    expect(await page.getByLabel('Stop Recording').count()).toBe(1);
    await clearCalls(page);
    await page.getByLabel('Stop Recording').click();
    await until('the relay to main', async () => (await toMain(page)).length === 1);
    const stop = await calls(page, 'cmd_stop_recording');
    expect(stop.map((c) => c.args)).toEqual([undefined]);
    expect(await toMain(page)).toEqual([{ event: 'focus-main', data: {} }]);
    await capture({ Stopped: {} });
    await page.getByLabel('Start Recording').waitFor();
    await clearCalls(page);
    await page.getByLabel('Start Recording').click();
    await until('the relay to main', async () => (await toMain(page)).length === 2);
    expect(await toMain(page)).toEqual([{ event: 'navigate-to-home', data: {} },
                                        { event: 'external-start-recording', data: { source: 'toolbar' } }]);
    await page.getByLabel('Open Tolvex').click();
    await until('focus-main', async () => (await toMain(page)).length === 3);
    expect((await toMain(page))[2]).toEqual({ event: 'focus-main', data: {} });
    expect((await windowOf(program, 'main')).visible).toBe(true);
    await page.context().close();
  });

  it('moves its level bars with the live microphone, and ignores rejected spectrum calls', async () => {
    const page = await openSpied(program, 'toolbar', { viewport: VIEWPORT });
    await page.getByLabel('Start Recording').waitFor();
    const started = await program.control.request({ op: 'invoke', window: 'main', cmd: 'cmd_start_recording',
      args: { sessionId: null, associatedEventId: null, recordingFilename: 'toolbar_levels', detectedPlatform: null } });
    expect(Object.keys(started as object)).toEqual(['Recording']);
    await page.getByLabel('Stop Recording').waitFor();
    const heights = () => page.$$eval('.waveform-bar', (bars) => bars.map((b) => (b as HTMLElement).style.height).join(','));
    // A steady tone gives steady bars: the test changes the microphone's level
    // and waits for the bars to follow.
    const loud = await until('the bars of the tone', async () => {
      const h = await heights();
      return h.split(',').length === 10 && h.split(',').some((x) => x !== '2px') ? h : null;
    });
    await program.pulse!.setMicrophoneVolume(20);
    await until('the bars to follow the quieter microphone', async () => (await heights()) !== loud);
    // At most one call in flight: no call starts before the one before it settled.
    const polls = await calls(page, 'cmd_get_audio_spectrum');
    expect(polls.length).toBeGreaterThan(10);
    expect(polls.filter((c) => !c.done).length).toBeLessThanOrEqual(1);
    await page.evaluate(() => (window as any).__reject.add('cmd_get_audio_spectrum'));
    const before = (await calls(page, 'cmd_get_audio_spectrum')).length;
    // Once a call has been refused, the one before it has settled (one in flight at most).
    await until('a refused poll', async () => (await calls(page, 'cmd_get_audio_spectrum')).slice(before).some((c) => c.error));
    const frozen = await heights();
    await program.pulse!.setMicrophoneVolume(100);
    await until('more refused polls', async () => (await calls(page, 'cmd_get_audio_spectrum')).length > before + 20);
    expect(await heights()).toBe(frozen);
    expect(await page.getByLabel('Stop Recording').count()).toBe(1);
    await page.evaluate(() => (window as any).__reject.clear());
    await until('the bars to move again', async () => (await heights()) !== frozen);
    await program.control.request({ op: 'invoke', window: 'main', cmd: 'cmd_stop_recording', args: {} });
    await page.getByLabel('Start Recording').waitFor();
    await page.context().close();
  });

  it('reports its size: +32 while hovered, one report for changes within 100 ms, none of it on "get_toolbar_size"', async () => {
    const page = await openSpied(program, 'toolbar', { clock: true, viewport: VIEWPORT });
    await page.getByLabel('Start Recording').waitFor();
    await until('the first report', async () => (await sizes(page)).length === 1);
    // From here the page's time moves only when the test moves it; the pointer moves raw.
    await page.clock.pauseAt(Date.now() + 1_000);
    const [base] = await sizes(page);
    const box = (await page.locator('.toolbar-strip').boundingBox())!;
    expect(base).toEqual({ width: Math.ceil(box.width) + 16, height: Math.ceil(box.height) + 16 });
    await until('the window sized', async () => (await toolbarWindow()).height === base.height);
    const over = () => page.mouse.move(box.x + 4, box.y + box.height / 2);
    const away = () => page.mouse.move(VIEWPORT.width - 5, VIEWPORT.height - 5);
    await over();
    await until('the hovered report', async () => (await sizes(page)).length === 2);
    expect((await sizes(page))[1]).toEqual({ width: base.width, height: base.height + 32 });
    // Out, in, out: the two leaves are 100 ms apart at most, so one report follows.
    await away();
    await page.clock.runFor(40);
    await over();
    await away();
    await page.clock.runFor(99);
    expect(await sizes(page)).toHaveLength(2);
    await page.clock.runFor(1);
    await until('the settled report', async () => (await sizes(page)).length === 3);
    expect((await sizes(page))[2]).toEqual(base);
    // Asked while hovered: the plain size, in the next tick.
    await over();
    await until('hovered again', async () => (await sizes(page)).length === 4);
    await program.control.request({ op: 'emit', event: 'get_toolbar_size', payload: {} });
    await until('the event', () => page.evaluate(() => true));
    await page.clock.runFor(1);
    await until('the answer', async () => { await page.clock.runFor(1); return (await sizes(page)).length === 5; });
    expect((await sizes(page))[4]).toEqual(base);
    await until('the window sized', async () => (await toolbarWindow()).height === base.height);
    await page.context().close();
  });

  it('asks the assistant: a blank question emits nothing, the search hides the record control, close dismisses', async () => {
    const page = await openSpied(program, 'toolbar', { viewport: VIEWPORT });
    await page.getByLabel('Start Recording').waitFor();
    await capture({ Recording: { started_at_unix_ms: 2 } });
    await page.getByLabel('Stop Recording').waitFor();
    await clearCalls(page);
    await page.getByLabel('Search').click();
    const input = page.getByPlaceholder('Ask Tolvex anything...');
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.getByLabel('Stop Recording').count()).toBe(0);
    await input.fill('   ');
    await input.press('Enter');
    await input.waitFor({ state: 'detached' });
    expect(await toMain(page)).toEqual([]);
    await page.getByLabel('Search').click();
    await page.getByPlaceholder('Ask Tolvex anything...').fill(' notes from <b>today</b>? ');
    await page.getByRole('button', { name: 'Search' }).click();
    await until('the question', async () => (await toMain(page)).length === 1);
    expect(await toMain(page)).toEqual([{ event: 'open-desktop-page',
      data: { pageRoute: '/ask?q=notes%20from%20%3Cb%3Etoday%3C%2Fb%3E%3F&origin=toolbar' } }]);
    await page.getByLabel('Stop Recording').waitFor();
    await capture('Idle');
    await page.locator('.toolbar-strip').hover();
    await page.getByLabel('Close', { exact: true }).click();
    await until('the dismissal', async () => (await calls(page, 'dismiss_toolbar')).some((c) => c.done));
    const [dismissed] = await calls(page, 'dismiss_toolbar');
    expect(dismissed.error).toBeUndefined();
    expect((await toolbarWindow()).visible).toBe(false);
    await page.context().close();
  });
});
