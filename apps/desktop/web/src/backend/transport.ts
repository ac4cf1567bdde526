// The small channel under the back end: named commands with one argument
// object, answered with a JSON result or an error text, and named events.
// Two implementations exist: the desktop shell's message handler and the
// in-memory fixture used in a plain browser.
import type { CommandArgs, CommandName, CommandResult } from './types';

export interface Transport {
  /** Resolves with the command's result; rejects with an Error whose message is the command's error text. */
  invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandResult<C>>;
  /** Calls `handler` with the parsed payload of every event named `event`; returns the unsubscribe. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

/** A rejection that is not an Error already becomes one whose message is its text. */
export function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

/** Listeners per event name, shared by both transports. */
export class EventHub {
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      this.handlers.get(event)?.delete(handler);
    };
  }

  emit(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) handler(payload);
  }
}
