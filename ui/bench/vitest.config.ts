import { defineConfig } from 'vitest/config';

// The benchmark: sizes of the built bundle (<build>/ui/dist) and, in chromium against
// the real program, the time to the landing page's first render. Printed, never judged.
export default defineConfig({
  test: { environment: 'node', include: ['bench/**/*.bench.ts'], testTimeout: 300_000, hookTimeout: 120_000,
          silent: false, disableConsoleIntercept: true },
});
