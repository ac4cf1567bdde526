// jsdom lacks a few browser interfaces that Radix and cmdk use.
import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterAll, afterEach, vi } from 'vitest';

// Files that test plain logic run in Node (`@vitest-environment node`): they skip the DOM set-up.
const dom = typeof window !== 'undefined';

class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}
if (dom) {
  globalThis.ResizeObserver ??= ResizeObserverStub as unknown as typeof ResizeObserver;
  Element.prototype.scrollIntoView ??= function scrollIntoView() {};
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  // jsdom has no layout: a virtualised list gets a window-sized viewport, so it draws its first rows.
  for (const [prop, size] of [
    ['clientHeight', 800],
    ['clientWidth', 600],
  ] as const) {
    Object.defineProperty(HTMLElement.prototype, prop, {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains('virtual-list') ? size : 0;
      },
    });
  }
  window.matchMedia ??= (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener() {},
      removeEventListener() {},
      addListener() {},
      removeListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// Waits end as soon as they pass; the limit only matters on a slow, loaded machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  if (!dom) return;
  cleanup();
  localStorage.clear();
});

// Unmounting a menu leaves a 0 ms timer that gives the focus back; under load
// the file's DOM could be torn down before it ran ("document is not defined").
// The last one runs while the DOM is still there.
afterAll(async () => {
  if (dom && !vi.isFakeTimers()) await new Promise((resolve) => setTimeout(resolve, 0));
});
