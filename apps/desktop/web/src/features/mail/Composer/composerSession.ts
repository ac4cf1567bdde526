// The open composer's fields and draft id, kept outside its component: the
// composer is drawn only in the mail and search views, and is drawn anew
// when the layout changes, but what is typed in it belongs to the open
// composer, not to one drawing of it. Leaving it for another view saves the
// draft (as Esc does) and keeps the composer open for the way back; a
// composer replaced by another (a compose to a contact) is saved first.
import { useEffect } from 'react';
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { create } from 'zustand';
import type { Account, DraftPayload } from '../../../backend/types';
import { useToast } from '../../../components/Toast';
import { errorText } from '../../../lib/errors';
import { backendClient } from '../../../queries/backendClient';
import { keys } from '../../../queries/keys';
import { useNavigation, type AppView, type DraftPrefill } from '../../../stores/navigation';
import { accountAddress } from '../lib/address';
import {
  composerFields,
  composerReducer,
  FIELDS,
  isEmptyMessage,
  type ComposerAction,
  type ComposerFields,
  type Recipients,
} from './composerFields';
import { readLeftover, withAddresses } from './recipients';

interface KeptComposer {
  /** The navigation's composer this belongs to (`composerSeq`). */
  seq: number;
  /** Null until something is typed: the fields are then the prefill's. */
  fields: ComposerFields | null;
  localId: string | null;
  /** The fields the last save sent, so that leaving twice saves once. */
  saved: ComposerFields | null;
  /** The saves of this composer, one after another: each names the draft the first one made. */
  chain: Promise<unknown>;
}

const fresh = (seq: number, prefill: DraftPrefill | null): KeptComposer => ({
  seq,
  fields: null,
  localId: prefill?.localId ?? null,
  saved: null,
  chain: Promise.resolve(),
});

export const useKeptComposer = create<KeptComposer>()(() => fresh(0, null));

/** The kept composer of `seq`, started afresh when another one was kept before. */
function kept(seq: number, prefill: DraftPrefill): KeptComposer {
  const state = useKeptComposer.getState();
  if (state.seq === seq) return state;
  const next = fresh(seq, prefill);
  useKeptComposer.setState(next, true);
  return next;
}

/** The fields of the composer `seq` and the way to change them; they outlive the component. */
export function useKeptComposerFields(seq: number, prefill: DraftPrefill): [ComposerFields, (action: ComposerAction) => void] {
  const stored = useKeptComposer((s) => (s.seq === seq ? s.fields : null));
  const fields = stored ?? composerFields(prefill);
  const dispatch = (action: ComposerAction) => {
    const state = kept(seq, prefill);
    useKeptComposer.setState({ fields: composerReducer(state.fields ?? composerFields(prefill), action) });
  };
  return [fields, dispatch];
}

/** Where the composer's saves keep the draft's id (see `useDraftSession`). */
export interface DraftKeeper {
  localId(): string | null;
  setLocalId(id: string | null): void;
  /** Runs the saves one after another. */
  serialize<T>(work: () => Promise<T>): Promise<T>;
}

export function composerKeeper(seq: number, prefill: DraftPrefill): DraftKeeper {
  return {
    localId: () => kept(seq, prefill).localId,
    setLocalId: (localId) => {
      kept(seq, prefill);
      useKeptComposer.setState({ localId });
    },
    serialize<T>(work: () => Promise<T>): Promise<T> {
      const state = kept(seq, prefill);
      const run = state.chain.then(work, work);
      useKeptComposer.setState({ chain: run.catch(() => {}) });
      return run;
    },
  };
}

/** The draft the core stores for these fields: the prefill's sender holds only for the account it was made for. */
export function draftPayload(
  prefill: DraftPrefill,
  fields: ComposerFields,
  recipients: Recipients,
  accounts: readonly Account[],
  localId: string | null,
): DraftPayload {
  const chosen = accounts.find((a) => a.id === fields.accountId) ?? accounts[0];
  return {
    localId,
    accountId: chosen?.id ?? fields.accountId,
    from:
      prefill.from && (!prefill.accountId || chosen?.id === prefill.accountId)
        ? prefill.from
        : chosen
          ? accountAddress(chosen)
          : { name: null, email: '' },
    to: recipients.To,
    cc: recipients.Cc,
    bcc: recipients.Bcc,
    subject: fields.subject,
    textBody: fields.body,
    inReplyTo: prefill.inReplyTo ?? null,
  };
}

/** The pills with every address still typed in a field; typed text that is no address is left out (it stays typed). */
function recipientsWithTyped(fields: ComposerFields): Recipients {
  const out = { ...fields.recipients };
  for (const field of FIELDS) {
    const { addresses, invalid } = readLeftover(fields.typed[field]);
    if (invalid === null) out[field] = withAddresses(out[field], addresses);
  }
  return out;
}

const mailish = (view: AppView) => view.kind === 'mail' || view.kind === 'search';

/**
 * Saves what a composer the user leaves holds: nothing when it is empty or
 * unchanged since its last save. The composer stays as it was, its typed
 * text included.
 */
async function saveLeft(client: QueryClient, state: KeptComposer, prefill: DraftPrefill): Promise<'saved' | 'nothing'> {
  const fields = state.fields ?? composerFields(prefill);
  if (isEmptyMessage(fields) || fields === state.saved) return 'nothing';
  const accounts = client.getQueryData<Account[]>(keys.accounts()) ?? [];
  const seq = state.seq;
  const work = async () => {
    const backend = await backendClient();
    const now = useKeptComposer.getState();
    const localId = now.seq === seq ? now.localId : state.localId;
    const saved = await backend.saveDraft(draftPayload(prefill, fields, recipientsWithTyped(fields), accounts, localId));
    if (useKeptComposer.getState().seq === seq) useKeptComposer.setState({ localId: saved.localId, saved: fields });
  };
  const run = state.chain.then(work, work);
  if (useKeptComposer.getState().seq === seq) useKeptComposer.setState({ chain: run.catch(() => {}) });
  await run;
  return 'saved';
}

/**
 * Mounted once by the shell: saves the composer the user leaves (for
 * another view, or for another composer) and forgets a closed one.
 */
export function useComposerKeeping(): void {
  const client = useQueryClient();
  const toast = useToast();
  useEffect(
    () =>
      useNavigation.subscribe((now, before) => {
        const left = useKeptComposer.getState();
        const save = (prefill: DraftPrefill, state: KeptComposer) =>
          void saveLeft(client, state, prefill).then(
            (done) => done === 'saved' && toast.show({ message: 'Draft saved' }),
            (e: unknown) => toast.show({ message: errorText(e), tone: 'danger' }),
          );
        if (before.composerDraft && now.composerSeq !== before.composerSeq) {
          // Replaced by another composer: the one before goes to Drafts.
          if (left.seq === before.composerSeq) save(before.composerDraft, left);
          useKeptComposer.setState(fresh(now.composerSeq, now.composerDraft), true);
        } else if (before.composerDraft && !now.composerDraft) {
          useKeptComposer.setState(fresh(now.composerSeq, null), true);
        } else if (now.composerDraft && mailish(before.view) && !mailish(now.view)) {
          save(now.composerDraft, kept(now.composerSeq, now.composerDraft));
        }
      }),
    [client, toast],
  );
}
