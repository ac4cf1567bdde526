// The two-key "g" sequences: "g" arms the tracker for a second, the next
// single character completes "g <char>".

export const SEQUENCE_LEADER = 'g';
export const SEQUENCE_WINDOW_MS = 1000;

export interface SequenceTracker {
  /** True when the press was consumed (armed, re-armed, cancelled or completed a sequence). */
  feed(keys: string): boolean;
  isPending(): boolean;
  cancel(): void;
}

export function createSequenceTracker({
  windowMs = SEQUENCE_WINDOW_MS,
  onPending,
  onMatch,
}: {
  windowMs?: number;
  onPending: (pending: string | null) => void;
  onMatch: (sequence: string) => void;
}): SequenceTracker {
  let pending = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const clear = () => {
    clearTimeout(timer);
    if (!pending) return;
    pending = false;
    onPending(null);
  };
  const arm = () => {
    clearTimeout(timer);
    pending = true;
    timer = setTimeout(clear, windowMs);
    onPending(SEQUENCE_LEADER);
  };

  return {
    feed(keys) {
      if (keys === SEQUENCE_LEADER) {
        arm();
        return true;
      }
      if (!pending) return false;
      if (keys === 'escape') {
        clear();
        return true;
      }
      if (keys.length > 1) {
        // A combination or a named key ends the sequence and is dispatched as itself.
        clear();
        return false;
      }
      clear();
      onMatch(`${SEQUENCE_LEADER} ${keys}`);
      return true;
    },
    isPending: () => pending,
    cancel: clear,
  };
}
