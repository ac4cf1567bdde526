// What the page needs of the desktop shell before anything else loads: whether
// the shell's message handler is present, and the one global function through
// which the shell delivers events. It lives in the main script so that the
// function exists as soon as the page has loaded, before the on-demand
// modules arrive; events that come earlier wait here for their listeners.

export interface IpcMessage {
  cmd: string;
  args: unknown;
}

export interface IpcHandler {
  /** The shell answers with a Promise of the result's JSON text, or rejects with the error text. */
  postMessage(message: IpcMessage): Promise<unknown> | undefined;
}

/** The name of the global function the shell calls as `__vantleEvent(name, payloadJson)`. */
export const EVENT_FUNCTION = '__vantleEvent';

interface ShellWindow {
  webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  [EVENT_FUNCTION]?: (name: string, payloadJson: string) => void;
}

export function ipcHandler(win: unknown = globalThis): IpcHandler | undefined {
  const handler = (win as ShellWindow | undefined)?.webkit?.messageHandlers?.ipc;
  return handler && typeof handler.postMessage === 'function' ? handler : undefined;
}

/** True when the page runs inside the desktop shell. */
export const isDesktopRuntime: boolean = ipcHandler() !== undefined;

export type EventSink = (name: string, payload: unknown) => void;

export interface EventInbox {
  /** Hands every queued event and every later one to `sink`. */
  attach(sink: EventSink): void;
}

/**
 * Events that may come before their listeners: each JSON payload is read
 * and kept until `attach`, then handed on. Payloads that are not JSON are
 * dropped with a console warning: one broken event must not stop the others.
 */
export function createEventInbox(): EventInbox & { deliver(name: string, payloadJson: string): void } {
  const queue: Array<[string, unknown]> = [];
  let sink: EventSink | null = null;
  return {
    deliver(name, payloadJson) {
      let payload: unknown;
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        console.warn(`vantle: dropped event ${String(name)} with a payload that is not JSON`);
        return;
      }
      if (sink) sink(name, payload);
      else queue.push([name, payload]);
    },
    attach(next) {
      sink = next;
      for (const [name, payload] of queue.splice(0)) next(name, payload);
    },
  };
}

/** Defines the global event function on `win`, delivering to an inbox. */
export function installEventInbox(win: object = globalThis): EventInbox {
  const inbox = createEventInbox();
  (win as ShellWindow)[EVENT_FUNCTION] = (name: string, payloadJson: string) => inbox.deliver(name, payloadJson);
  return inbox;
}

let pageInbox: EventInbox | null = null;

/** The page's one inbox, installed by the entry script inside the shell. */
export function eventInbox(): EventInbox {
  pageInbox ??= installEventInbox();
  return pageInbox;
}
