// One shared promise of the page's back end: every read and mutation awaits
// it, so the choice of transport is made once.
import { getBackend, type Backend } from '../backend';

let client: Promise<Backend> | null = null;

export function backendClient(): Promise<Backend> {
  client ??= getBackend();
  return client;
}
