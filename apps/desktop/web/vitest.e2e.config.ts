import { defineConfig } from 'vitest/config';

// Browser journeys: a real Chromium against `vite preview` of dist/ with the
// fixture back end. One file at a time keeps a 2-core machine responsive.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/e2e/**/*.e2e.ts'],
    globalSetup: ['tests/e2e/previewServer.ts'],
    fileParallelism: false,
    maxWorkers: 1,
    testTimeout: 90000,
    hookTimeout: 120000,
    expect: { poll: { timeout: 20000, interval: 50 } },
  },
});
