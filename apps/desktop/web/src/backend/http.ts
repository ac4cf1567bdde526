// The test host's transport: the page is served by the test host, which
// runs the real back end without a window. Commands are POSTed to
// /__ipc/<name> with the arguments as the body and answered with
// {"ok": result} or {"error": text}; events arrive on the /__events stream.
// Both carry the per-run token the host wrote into the page. Loaded on demand,
// only when the test host served the page.
import { createEventInbox } from './bridge';
import { EventHub, toError, type Transport } from './transport';
import type { CommandArgs, CommandName, CommandResult, EventName } from './types';

type Fetch = (input: string, init: RequestInit) => Promise<Response>;
type EventSourceLike = Pick<EventSource, 'addEventListener' | 'close'>;

/** Every event the host sends; the record makes a new one a type error until it is listed. */
const HOST_EVENTS = Object.keys({
  'mail://changed': true,
  'sync://progress': true,
  'conn://state': true,
  'op://rejected': true,
  'accounts://changed': true,
  'store://status': true,
  'outbox://changed': true,
} satisfies Record<EventName, true>);

export function createHttpTransport(
  token: string,
  fetchImpl: Fetch = (input, init) => fetch(input, init),
  openEvents: (url: string) => EventSourceLike = (url) => new EventSource(url),
): Transport {
  const hub = new EventHub();
  // The host subscribes the page to the core when the stream opens, and
  // announces nothing that happened before. So the stream opens first and
  // every command waits for it: otherwise a change made between a read and
  // the subscription (the first sync's, say) reaches nobody and the read
  // stays stale. A stream that fails lets the commands through; it retries
  // by itself.
  const source = openEvents(`/__events?token=${encodeURIComponent(token)}`);
  const open = new Promise<void>((resolve) => {
    source.addEventListener('open', () => resolve());
    source.addEventListener('error', () => resolve());
  });
  // As in the shell, events that come before the page listens wait in an
  // inbox until its listeners are all registered.
  const inbox = createEventInbox();
  let attached = false;
  for (const name of HOST_EVENTS) {
    source.addEventListener(name, (message) => inbox.deliver(name, (message as MessageEvent<string>).data));
  }

  return {
    async invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandResult<C>> {
      await open;
      let response: Response;
      try {
        response = await fetchImpl(`/__ipc/${encodeURIComponent(cmd)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Vantle-Token': token },
          body: JSON.stringify(args ?? {}),
        });
      } catch (reason) {
        throw toError(reason);
      }
      if (!response.ok) {
        throw new Error(`the test host refused ${cmd}: ${response.status} ${(await response.text()).trim()}`);
      }
      let reply: unknown;
      try {
        reply = await response.json();
      } catch {
        throw new Error(`the test host's reply to ${cmd} is not JSON`);
      }
      if (reply && typeof reply === 'object' && 'error' in reply) {
        throw new Error(String((reply as { error: unknown }).error));
      }
      if (!reply || typeof reply !== 'object' || !('ok' in reply)) {
        throw new Error(`the test host gave no result for ${cmd}`);
      }
      return (reply as { ok: CommandResult<C> }).ok;
    },
    listen(event, listener) {
      const off = hub.listen(event, listener);
      if (!attached) {
        attached = true;
        // Let the caller register all its names first, then hand on what waited.
        queueMicrotask(() => inbox.attach((name, payload) => hub.emit(name, payload)));
      }
      return off;
    },
  };
}
