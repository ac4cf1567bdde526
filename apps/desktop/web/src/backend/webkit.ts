// The desktop shell's transport: commands go to the WebKit message handler
// `ipc` as {cmd, args} and come back as a Promise of the result's JSON text;
// events arrive through the page's event inbox. Loaded on demand, inside the
// shell only.
import { eventInbox, ipcHandler, type EventInbox, type IpcHandler } from './bridge';
import { EventHub, toError, type Transport } from './transport';
import type { CommandArgs, CommandName, CommandResult } from './types';

export function createWebkitTransport(handler: IpcHandler | undefined = ipcHandler(), inbox: EventInbox = eventInbox()): Transport {
  if (!handler) throw new Error('the desktop shell bridge is not available');
  const hub = new EventHub();
  let attached = false;

  return {
    async invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandResult<C>> {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ cmd, args });
      } catch (reason) {
        throw toError(reason);
      }
      if (typeof reply !== 'string') {
        throw new Error(`the desktop shell gave no JSON reply to ${cmd}`);
      }
      try {
        return JSON.parse(reply) as CommandResult<C>;
      } catch {
        throw new Error(`the desktop shell's reply to ${cmd} is not JSON`);
      }
    },
    listen(event, listener) {
      const off = hub.listen(event, listener);
      if (!attached) {
        attached = true;
        // Let the caller register all its names first, then replay what waited.
        queueMicrotask(() => inbox.attach((name, payload) => hub.emit(name, payload)));
      }
      return off;
    },
  };
}
