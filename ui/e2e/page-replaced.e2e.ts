// A page of a window opened while another page of it is open (a reload, a second tab)
// replaces it, and its calls are answered at once: replacing a page while the server
// still wrote to the old one used to free that message twice and end the program.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveBinaries, Program } from './support/harness';

describe.skipIf(!haveBinaries())('a replaced page', () => {
  const program = new Program();
  beforeAll(async () => {
    await program.start();
    await program.openSignedIn();
  });
  afterAll(() => program.stop());

  it('answers each new page of main while the one before it is still busy', async () => {
    for (let i = 0; i < 40; i++) {
      const page = await program.open('main');
      const answer = await Promise.race([
        new Promise<string>((resolve) => setTimeout(() => resolve('no answer within 15 s'), 15_000).unref()),
        page.evaluate(async () => {
          try {
            await (window as any).__TOLVEX_BRIDGE__.invoke('cmd_is_user_context_present');
            return 'answered';
          } catch (e) {
            return 'failed: ' + String(e);
          }
        })]);
      expect(answer, `page ${i}`).toBe('answered');
    }
  }, 900_000);
});
