// Chooses the page's transport once, at first use: the desktop shell's
// message handler when it is present, else the in-memory fixture. Both the
// transport and the back end over it are on-demand modules, so the fixture is
// never fetched inside the shell.
import type { Backend } from './backend';
import { isDesktopRuntime } from './bridge';
import type { Transport } from './transport';

export type { Backend, BackendEvent } from './backend';
export type { Transport } from './transport';
export { isDesktopRuntime } from './bridge';

let transportPromise: Promise<Transport> | null = null;
let backendPromise: Promise<Backend> | null = null;

/** The page's one transport; the sign-in surfaces and file drops call commands on it directly. */
export function getTransport(): Promise<Transport> {
  transportPromise ??= isDesktopRuntime
    ? import('./webkit').then((m) => m.createWebkitTransport())
    : import('../fixture/fixtureTransport').then((m) => m.createFixtureTransport());
  return transportPromise;
}

/** The page's one `Backend`, created on the first call. */
export function getBackend(): Promise<Backend> {
  backendPromise ??= Promise.all([getTransport(), import('./desktop')]).then(
    ([transport, { DesktopBackend }]) => new DesktopBackend(transport),
  );
  return backendPromise;
}
