// The test host's transport: the page is served by the test host, which
// runs the real back end without a window. Commands are POSTed to
// /__ipc/<name> with the arguments as the body and answered with
// {"ok": result} or {"error": text}; events arrive on the /__events stream.
// Both carry the per-run token the host wrote into the page. Loaded on demand,
// only when the test host served the page.
import { EventHub, toError, type Transport } from './transport';
import type { CommandArgs, CommandName, CommandResult } from './types';

type Fetch = (input: string, init: RequestInit) => Promise<Response>;
type EventSourceLike = Pick<EventSource, 'addEventListener' | 'close'>;

export function createHttpTransport(
  token: string,
  fetchImpl: Fetch = (input, init) => fetch(input, init),
  openEvents: (url: string) => EventSourceLike = (url) => new EventSource(url),
): Transport {
  const hub = new EventHub();
  let source: EventSourceLike | null = null;
  const watched = new Set<string>();

  return {
    async invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandResult<C>> {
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
      source ??= openEvents(`/__events?token=${encodeURIComponent(token)}`);
      if (!watched.has(event)) {
        watched.add(event);
        source.addEventListener(event, (message) => {
          let payload: unknown;
          try {
            payload = JSON.parse((message as MessageEvent<string>).data);
          } catch {
            console.warn(`vantle: dropped event ${event} with a payload that is not JSON`);
            return;
          }
          hub.emit(event, payload);
        });
      }
      return off;
    },
  };
}
