// The window-wide key dispatcher: one key-down listener, installed while any
// handler map or Esc layer is mounted. It resolves each press against the
// registry, runs the handler of the surface mounted last, tracks the "g"
// sequences and pops exactly one Esc layer per press, deepest first. While
// a view's module is on its way, the presses meant for it are held and given
// to it once it mounts its handlers, so "g c" then "w" opens the week even
// when the calendar had not loaded yet.
import { binding, bindingsForKeys, type BindingId, type KeyBinding, type KeyContext } from './registry';
import { createSequenceTracker } from './sequences';
import { eventToKeys, isControlTarget, isEditableTarget, isMac } from './utils';

/** Returning false declines the press: it goes on to the next surface, or to the browser. */
export type KeyHandler = (event: KeyboardEvent) => unknown;
export type KeyHandlers = Partial<Record<BindingId, KeyHandler>>;

export interface HandlerMap {
  context: KeyContext;
  /** Read at dispatch time, so the latest handlers are always the ones run. */
  handlers: { readonly current: KeyHandlers };
}

export interface KeyDispatcher {
  mountHandlers(map: HandlerMap): () => void;
  addEscLayer(depth: number, handler: { readonly current: () => void }): () => void;
  /**
   * Holds the presses bound in `context` that nothing mounted takes, until a
   * handler map of that context mounts and is given them in order. The
   * release drops what is still held once the current task's effects have
   * run: a view that replaces its placeholder mounts in the same pass.
   */
  holdFor(context: KeyContext): () => void;
  /**
   * While a surface covers the views (the composer, a dialog, a menu, a
   * picker, the palette), only the bindings it names as its own act, and
   * Esc: whatever stands behind it (the list, the reading pane, the
   * view itself) may be hidden or merely out of the way, and a key must
   * neither act on threads the user is not looking at nor take the user
   * away from what they are writing. The newest cover decides; the
   * palette's key is never covered, since the palette only offers what
   * it will do. Returns the release; covers may overlap.
   */
  cover(own?: readonly BindingId[]): () => void;
  /** For tests and the shortcut hints: whether a cover is in place. */
  isCovered(): boolean;
  /** For tests: whether the window listener is installed. */
  isListening(): boolean;
}

/** Open over every cover: the palette shows what it would do before it does it. */
const NEVER_COVERED: readonly BindingId[] = ['palette.open'];

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'AltGraph', 'OS']);

export function createKeyDispatcher(
  target: Pick<Window, 'addEventListener' | 'removeEventListener'>,
  { onPending, mac = isMac() }: { onPending: (pending: string | null) => void; mac?: boolean },
): KeyDispatcher {
  const maps: HandlerMap[] = [];
  const layers: Array<{ depth: number; order: number; handler: { readonly current: () => void } }> = [];
  const holds: Array<{ context: KeyContext; presses: Array<{ keys: string; event: KeyboardEvent }> }> = [];
  let order = 0;
  /** The bindings each cover leaves on, oldest first; the last one decides. */
  const covers: Array<ReadonlySet<string>> = [];
  const allowed = (b: KeyBinding) => {
    const top = covers[covers.length - 1];
    return !top || top.has(b.id);
  };
  let listening = false;
  let current: KeyboardEvent | null = null;

  const dispatch = (keys: string, event: KeyboardEvent): boolean => {
    const candidates = bindingsForKeys(keys);
    if (!candidates.length) return false;
    for (let i = maps.length - 1; i >= 0; i--) {
      const map = maps[i]!;
      for (const b of candidates) {
        if (b.context !== 'global' && b.context !== map.context) continue;
        if (!allowed(b)) continue;
        const handler = map.handlers.current[b.id as BindingId];
        if (!handler) continue;
        if (handler(event) === false) continue;
        event.preventDefault();
        return true;
      }
    }
    return false;
  };

  const tracker = createSequenceTracker({
    onPending,
    onMatch: (sequence) => {
      if (current) dispatch(sequence, current);
    },
  });

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    if (MODIFIER_KEYS.has(event.key)) return;
    const keys = eventToKeys(event, mac);
    if (keys === 'escape') {
      if (tracker.isPending()) {
        tracker.cancel();
        event.preventDefault();
        return;
      }
      let top: (typeof layers)[number] | undefined;
      for (const layer of layers) {
        if (!top || layer.depth > top.depth || (layer.depth === top.depth && layer.order > top.order)) top = layer;
      }
      if (top) {
        event.preventDefault();
        top.handler.current();
      }
      return;
    }
    // Single keys never fire while typing, and sequences never start there.
    if (isEditableTarget(event) && !keys.startsWith('mod+')) return;
    // Enter and Space press the focused button, link or menu item.
    if ((keys === 'enter' || keys === 'space') && isControlTarget(event)) return;
    current = event;
    try {
      // Under a cover no sequence is kept, so none starts: "g" is no step towards leaving the composer.
      if (!covers.length && tracker.feed(keys)) {
        event.preventDefault();
        return;
      }
      if (!dispatch(keys, event)) hold(keys, event);
    } finally {
      current = null;
    }
  };

  const hold = (keys: string, event: KeyboardEvent) => {
    const bound = bindingsForKeys(keys).filter(allowed);
    const waiting = holds.find((h) => bound.some((b) => b.context === h.context));
    if (!waiting) return;
    waiting.presses.push({ keys, event });
    event.preventDefault();
  };

  const sync = () => {
    const wanted = maps.length > 0 || layers.length > 0 || holds.length > 0;
    if (wanted && !listening) target.addEventListener('keydown', onKeyDown);
    if (!wanted && listening) {
      target.removeEventListener('keydown', onKeyDown);
      tracker.cancel();
    }
    listening = wanted;
  };

  function mount<T>(list: T[], item: T): () => void {
    list.push(item);
    sync();
    return () => {
      const i = list.indexOf(item);
      if (i >= 0) list.splice(i, 1);
      sync();
    };
  }

  return {
    mountHandlers(map) {
      for (const id of Object.keys(map.handlers.current)) binding(id);
      const unmount = mount(maps, map);
      for (const h of holds) {
        if (h.context !== map.context) continue;
        for (const { keys, event } of h.presses.splice(0)) dispatch(keys, event);
      }
      return unmount;
    },
    addEscLayer: (depth, handler) => mount(layers, { depth, order: ++order, handler }),
    holdFor(context) {
      const held: (typeof holds)[number] = { context, presses: [] };
      const release = mount(holds, held);
      return () => queueMicrotask(release);
    },
    cover(own = []) {
      for (const id of own) binding(id);
      const kept: ReadonlySet<string> = new Set([...own, ...NEVER_COVERED]);
      covers.push(kept);
      let released = false;
      return () => {
        if (released) return;
        released = true;
        covers.splice(covers.lastIndexOf(kept), 1);
      };
    },
    isCovered: () => covers.length > 0,
    isListening: () => listening,
  };
}
