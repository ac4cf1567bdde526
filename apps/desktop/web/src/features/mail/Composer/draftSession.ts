// Saving and sending one draft from a composer or an inline reply. The local
// id the core gives on the first save is kept and sent with every later save
// of the same draft, so the core updates one draft instead of piling up new
// ones. Every failure is shown with the command's own text; nothing is
// reported as done before the core said so.
import { useQueryClient } from '@tanstack/react-query';
import { useRef, useState } from 'react';
import type { DraftPayload } from '../../../backend/types';
import { useToast } from '../../../components/Toast';
import { backendClient } from '../../../queries/backendClient';
import { keys } from '../../../queries/keys';
import { errorText } from '../../../lib/errors';
import type { DraftKeeper } from './composerSession';

export const SEND_TOAST_MS = 10_000;

const message = errorText;

export interface DraftSession {
  /** The local id of the draft once saved; null before the first save. */
  localId(): string | null;
  busy: boolean;
  /** Saves and answers the local id; on failure shows the error and answers null. */
  save(draft: DraftPayload): Promise<string | null>;
  /** Saves, queues and shows "Sending…" with Undo; false when either step failed (the error is shown). */
  send(draft: DraftPayload, cancelledText: string): Promise<boolean>;
  /** Forgets the draft: the next save makes a new one. */
  reset(): void;
}

/** A draft id held by the session itself, its saves one after another. */
function useOwnKeeper(initialLocalId: string | null): DraftKeeper {
  const id = useRef<string | null>(initialLocalId);
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  return {
    localId: () => id.current,
    setLocalId: (localId) => {
      id.current = localId;
    },
    serialize<T>(work: () => Promise<T>): Promise<T> {
      const run = chain.current.then(work, work);
      chain.current = run.catch(() => {});
      return run;
    },
  };
}

/** `keeper`: where the draft's id lives when it must outlive the component (the composer's). */
export function useDraftSession(initialLocalId: string | null = null, keeper?: DraftKeeper): DraftSession {
  const toast = useToast();
  const client = useQueryClient();
  const own = useOwnKeeper(initialLocalId);
  const id = keeper ?? own;
  const inFlight = useRef(false);
  const [busy, setBusy] = useState(false);

  const run = async <T>(work: () => Promise<T>): Promise<T | null> => {
    if (inFlight.current) return null;
    inFlight.current = true;
    setBusy(true);
    try {
      return await work();
    } catch (e) {
      toast.show({ message: message(e), tone: 'danger' });
      return null;
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };

  const saveNow = (draft: DraftPayload) =>
    id.serialize(async () => {
      const backend = await backendClient();
      const { localId } = await backend.saveDraft({ ...draft, localId: id.localId() ?? draft.localId });
      id.setLocalId(localId);
      return localId;
    });

  return {
    localId: () => id.localId(),
    busy,
    save: (draft) => run(() => saveNow(draft)),
    async send(draft, cancelledText) {
      const outboxId = await run(async () => {
        const localId = await saveNow(draft);
        const backend = await backendClient();
        return (await backend.sendDraft(localId)).outboxId;
      });
      if (outboxId === null) return false;
      // The draft now belongs to the outbox entry.
      id.setLocalId(null);
      void client.invalidateQueries({ queryKey: keys.outbox() });
      toast.show({
        message: 'Sending…',
        duration: SEND_TOAST_MS,
        action: {
          label: 'Undo',
          onClick: () => {
            void backendClient()
              .then((b) => b.cancelSend(outboxId))
              .then(
                () => toast.show({ message: cancelledText }),
                (e: unknown) => toast.show({ message: message(e), tone: 'danger' }),
              )
              .finally(() => void client.invalidateQueries({ queryKey: keys.outbox() }));
          },
        },
      });
      return true;
    },
    reset() {
      id.setLocalId(null);
    },
  };
}
