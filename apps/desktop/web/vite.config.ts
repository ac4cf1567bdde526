/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { CONTENT_SECURITY_POLICY } from './csp.ts';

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

// The first view's two fonts (Latin, both weights in one variable file) are
// asked for with the page, so they are in when the first layout runs: a
// font that arrives later lays every text out a second time.
function preloadFirstFonts(): Plugin {
  const first = [/^assets\/inter-latin-wght-normal-[^/]*\.woff2$/, /^assets\/jetbrains-mono-latin-wght-normal-[^/]*\.woff2$/];
  return {
    name: 'vantle-preload-first-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: (_html, ctx) =>
        Object.keys(ctx.bundle ?? {})
          .filter((file) => first.some((pattern) => pattern.test(file)))
          .map((file) => ({
            tag: 'link',
            attrs: { rel: 'preload', href: `/${file}`, as: 'font', type: 'font/woff2', crossorigin: '' },
            injectTo: 'head' as const,
          })),
    },
  };
}

export default defineConfig({
  plugins: [react(), policyInPage(), preloadFirstFonts()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    // The policy allows fonts from the page's own origin only: a data: URL
    // font would be refused, so every asset stays a file.
    assetsInlineLimit: 0,
    // One style sheet for the whole page, also for on-demand modules.
    cssCodeSplit: false,
    // The polyfill is for browsers without module preloading; the web view has it.
    modulePreload: { polyfill: false },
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
