// The slot through which the command palette runs the mounted thread list's
// spam action (on its selection or cursor thread).

type SpamHandler = () => void;
let slot: SpamHandler | null = null;

/** Returns an unregister function that clears the slot only if it still holds this handler. */
export function registerSpamAction(handler: SpamHandler): () => void {
  slot = handler;
  return () => {
    if (slot === handler) slot = null;
  };
}

/** False when no thread list is mounted. */
export function runSpamAction(): boolean {
  if (!slot) return false;
  slot();
  return true;
}
