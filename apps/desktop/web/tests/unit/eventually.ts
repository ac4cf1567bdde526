import { vi } from 'vitest';

/** Waits for `check` to pass, generously: a loaded 2-core machine is slow, and the wait ends as soon as it passes. */
export const eventually = <T>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 10_000, interval: 10 });
