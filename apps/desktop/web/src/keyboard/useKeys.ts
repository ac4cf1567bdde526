// Hooks through which surfaces mount their key handlers and Esc layers on
// the page's one dispatcher.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { useSyncStatus } from '../stores/syncStatus';
import { createKeyDispatcher, type KeyDispatcher, type KeyHandlers } from './dispatcher';
import { binding, type BindingId, type KeyContext } from './registry';

let pageDispatcher: KeyDispatcher | null = null;

export function keyDispatcher(): KeyDispatcher {
  pageDispatcher ??= createKeyDispatcher(window, {
    onPending: (pending) => useSyncStatus.getState().setPendingSequence(pending),
  });
  return pageDispatcher;
}

/** Mounts `handlers` for as long as the calling surface is shown. */
export function useKeys(handlers: KeyHandlers, context: KeyContext = 'global'): void {
  const ids = Object.keys(handlers).sort().join(' ');
  // A misspelt id fails at once, in the render that names it.
  for (const id of Object.keys(handlers)) binding(id);
  const latest = useRef(handlers);
  useLayoutEffect(() => {
    latest.current = handlers;
  });
  useEffect(() => keyDispatcher().mountHandlers({ context, handlers: latest }), [context, ids]);
}

/** While the caller (a view's placeholder) is shown, holds the presses meant for the view in `context`. */
export function useHeldKeys(context: KeyContext | undefined): void {
  // A passive effect, so its release runs in the same pass as the mount of the view that replaces it.
  useEffect(() => (context ? keyDispatcher().holdFor(context) : undefined), [context]);
}

/** While `enabled`, only the bindings in `own` (and Esc) act (see `KeyDispatcher.cover`). */
export function useKeysCover(enabled = true, own: readonly BindingId[] = []): void {
  const ids = own.join(' ');
  useEffect(() => (enabled ? keyDispatcher().cover(ids ? (ids.split(' ') as BindingId[]) : []) : undefined), [enabled, ids]);
}

/** Rendered inside a surface's content, which is only mounted while it is open. */
export function KeysCover({ own }: { own?: readonly BindingId[] }): null {
  useKeysCover(true, own);
  return null;
}

/** Registers an Esc layer at `depth` while `enabled`. */
export function useEscape(handler: () => void, depth: number, enabled = true): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => (enabled ? keyDispatcher().addEscLayer(depth, latest) : undefined), [depth, enabled]);
}

/**
 * True while a "g" sequence waits for its second key. A list that handles
 * its own keys leaves them alone then, so "g x" goes to the trash and "g o"
 * to the outbox instead of selecting or opening the cursor's row.
 */
export function sequencePending(): boolean {
  return useSyncStatus.getState().pendingSequence !== null;
}
