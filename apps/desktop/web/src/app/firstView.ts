// The page's start as the shell logs it: a few marks of its own (wall-clock
// milliseconds, so the shell can place them on its own time line) and the
// moment the first real view is painted: the first thread rows, a mailbox
// its answer says is empty, a list that failed, or the sign-in card. A
// placeholder standing in while something is on its way (skeleton rows, the
// list pane before its mailbox is known) does not count. Inside the shell
// only; one report per page load, through the shell's `report_first_paint`.
import { isDesktopRuntime } from '../backend/bridge';
import { getTransport } from '../backend/index';
import type { Transport } from '../backend/transport';

export type FirstView = { view: string; rows: number };

const marks: Record<string, number> = {};

/** Notes when the page reached `name` (the first time only). */
export function markStartup(name: string): void {
  if (!(name in marks)) marks[name] = performance.timeOrigin + performance.now();
}

/** The first view standing in `root`, or null while only the frame or placeholders are there. */
export function firstViewIn(root: ParentNode): FirstView | null {
  const list = root.querySelector('[data-slot="thread-list"]');
  const rows = list?.querySelectorAll('[data-thread-id]').length ?? 0;
  if (rows > 0) return { view: 'thread-list', rows };
  if (root.querySelector('[data-slot="onboarding"]')) return { view: 'onboarding', rows: 0 };
  if (!list) return null;
  if (list.querySelector('.error-state')) return { view: 'thread-list-error', rows: 0 };
  if (list.querySelector('.empty-state[data-answered]')) return { view: 'thread-list', rows: 0 };
  return null;
}

// The navigation's own milestones, placed on the same clock as the marks.
function navigationMarks(): Record<string, number> {
  const out: Record<string, number> = {};
  const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined;
  if (nav) {
    for (const key of ['responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd'] as const) {
      if (nav[key] > 0) out[`navigation.${key}`] = performance.timeOrigin + nav[key];
    }
  }
  for (const entry of performance.getEntriesByType('resource') as PerformanceResourceTiming[]) {
    const name = entry.name.replace(/^.*\/assets\//, '');
    if (/\.(js|css)$/.test(name) && entry.responseEnd > 0) out[`loaded ${name}`] = performance.timeOrigin + entry.responseEnd;
  }
  return out;
}

/**
 * Watches `root` until the first view stands there, then reports it once it
 * has been painted (after the next frame) and calls `onPainted`. Gives up
 * after `limitMs`.
 */
export function reportFirstView(
  root: HTMLElement,
  onPainted: () => void = () => {},
  transport: Promise<Pick<Transport, 'invoke'>> | null = isDesktopRuntime ? getTransport() : null,
  limitMs = 120_000,
): void {
  if (!transport) return;
  let done = false;
  const send = (found: FirstView) => {
    markStartup('first view in the page');
    // The frame after the one that draws the view: by then it is on screen.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        markStartup('first view painted');
        const report = { ...found, marks: { ...navigationMarks(), ...marks } };
        void transport.then((shell) => shell.invoke('report_first_paint', report)).catch(() => {});
        onPainted();
      }),
    );
  };
  const check = () => {
    if (done) return;
    const found = firstViewIn(root);
    if (!found) return;
    done = true;
    observer.disconnect();
    clearTimeout(limit);
    send(found);
  };
  const observer = new MutationObserver(check);
  observer.observe(root, { childList: true, subtree: true });
  const limit = setTimeout(() => {
    done = true;
    observer.disconnect();
  }, limitMs);
  check();
}
