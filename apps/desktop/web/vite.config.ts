/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { CONTENT_SECURITY_POLICY } from './csp.ts';

// The version the page shows: the project's, read from the one place it is
// written (the top-level CMakeLists.txt), as the program's own is.
const VERSION = (() => {
  const cmake = readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /^project\(vantle VERSION (\S+)/m.exec(cmake)?.[1];
  if (!found) throw new Error('CMakeLists.txt: no "project(vantle VERSION …)" line');
  return found;
})();

// Built pages carry the policy themselves, so the shipped page is protected
// even where a server forgets the header. The dev server is left alone: its
// hot-reload preamble is an inline script.
function policyInPage(): Plugin {
  return {
    name: 'vantle-policy-in-page',
    apply: 'build',
    transformIndexHtml: {
      order: 'pre',
      // Right after the character set, before any script or style sheet.
      handler: (html) =>
        html.replace(
          /(<meta charset="UTF-8" \/>)/,
          `$1\n    <meta http-equiv="Content-Security-Policy" content="${CONTENT_SECURITY_POLICY}" />`,
        ),
    },
  };
}

export default defineConfig({
  plugins: [react(), policyInPage()],
  define: { __VANTLE_VERSION__: JSON.stringify(VERSION) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    // The policy allows fonts from the page's own origin only: a data: URL
    // font would be refused, so every asset stays a file.
    assetsInlineLimit: 0,
    // One style sheet for the whole page, also for on-demand modules.
    cssCodeSplit: false,
    // No preload links for the on-demand modules: the web view does not
    // reuse a preloaded response for the vantle: scheme, so each module
    // would be fetched twice (a link to the first view's fonts was tried
    // too, with the same result).
    modulePreload: false,
    chunkSizeWarningLimit: 1024,
  },
  preview: {
    headers: { 'Content-Security-Policy': CONTENT_SECURITY_POLICY },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
    // Each test awaits conditions; the limit only guards against a hang, and a
    // machine shared by many builds can take long over one cold start.
    testTimeout: 60000,
  },
});
