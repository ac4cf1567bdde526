// Chooses the page's transport once, at first use: the desktop shell's
// message handler when it is present, the test host's HTTP channel when the
// test host served the page, else the in-memory fixture. The shell's
// transport and the back end over it are small and part of the main script,
// so the page's first command goes out without fetching a module first; the
// test host's and the fixture's are on-demand modules, so the fixture is
// never fetched inside the shell.
import type { Backend } from './backend';
import { isDesktopRuntime } from './bridge';
import { DesktopBackend } from './desktop';
import type { Transport } from './transport';
import { testHostToken } from './testHost';
import { createWebkitTransport } from './webkit';

export type { Backend, BackendEvent } from './backend';
export type { Transport } from './transport';
export { isDesktopRuntime } from './bridge';

let transportPromise: Promise<Transport> | null = null;
let backendPromise: Promise<Backend> | null = null;

/** The page's one transport, under the back end, the window's own commands (platform.ts) and the first-paint report. */
export function getTransport(): Promise<Transport> {
  const hostToken = isDesktopRuntime ? null : testHostToken();
  transportPromise ??= isDesktopRuntime
    ? Promise.resolve().then(() => createWebkitTransport())
    : hostToken
      ? import('./http').then((m) => m.createHttpTransport(hostToken))
      : import('../fixture/fixtureTransport').then((m) => m.createFixtureTransport());
  return transportPromise;
}

/** The page's one `Backend`, created on the first call. */
export function getBackend(): Promise<Backend> {
  backendPromise ??= getTransport().then((transport) => new DesktopBackend(transport));
  return backendPromise;
}
