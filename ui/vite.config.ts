import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';

// The stage record comes from the build's configuration values: CMake writes them
// to a JSON file named by TOLVEX_STAGE_FILE. Without it the committed placeholders
// are used (tests, a plain `npm run build`).
function stageRecord(): unknown {
  const file = process.env.TOLVEX_STAGE_FILE;
  const text = file ? readFileSync(file, 'utf8') : readFileSync(new URL('./stage.placeholder.json', import.meta.url), 'utf8');
  return JSON.parse(text);
}

// The build writes into the folder named by TOLVEX_UI_OUT_DIR: CMake names one below
// its own build tree, so each tree embeds its own bundle. A plain `npm run build` by
// hand writes ui/dist.
const outDir = process.env.TOLVEX_UI_OUT_DIR || 'dist';

export default defineConfig({
  plugins: [react()],
  define: { __TOLVEX_STAGE_RECORD__: JSON.stringify(stageRecord()) },
  build: { outDir, emptyOutDir: true, sourcemap: false },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // A render-heavy case takes about a second alone; the whole suite runs
    // beside the rest of the tests, where one was seen to pass 5 s.
    testTimeout: 30_000,
  },
});
