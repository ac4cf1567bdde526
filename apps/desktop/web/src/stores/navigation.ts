// Where the user is: the current view (there is no URL routing), the open
// composer's prefill, and what the shell remembers to return to.
import { create } from 'zustand';
import type { DraftPayload } from '../backend/types';
import { useSelection } from './selection';

export type AppView =
  | { kind: 'mail'; accountId: string | null; mailboxId: string | null }
  | { kind: 'search'; query: string }
  | { kind: 'calendar' }
  | { kind: 'contacts' }
  | { kind: 'settings' }
  | { kind: 'outbox' };

export type MailView = Extract<AppView, { kind: 'mail' }>;

/** Any keys of the draft record; the composer fills in the rest. */
export type DraftPrefill = Partial<DraftPayload>;

export const DEFAULT_MAIL_VIEW: MailView = { kind: 'mail', accountId: null, mailboxId: null };

export interface NavigationStore {
  view: AppView;
  /** The open composer's prefill; at most one composer. */
  composerDraft: DraftPrefill | null;
  /** Counts the composers opened: what is typed in one is kept under its number. */
  composerSeq: number;
  /** The account of the thread last opened from search results. */
  searchThreadAccount: string | null;
  /** The last mail view shown that had a mailbox. */
  lastMailView: MailView | null;
  navigate(view: AppView): void;
  /**
   * Opens the composer, returning to the last mail view first when neither
   * mail nor search is shown. With a composer already open, an empty
   * prefill shows that one again; any other replaces it (the composer
   * keeper saves the one left).
   */
  openComposer(draft: DraftPrefill): void;
  closeComposer(): void;
  setSearchThreadAccount(accountId: string | null): void;
}

export const useNavigation = create<NavigationStore>()((set, get) => ({
  view: DEFAULT_MAIL_VIEW,
  composerDraft: null,
  composerSeq: 0,
  searchThreadAccount: null,
  lastMailView: null,
  navigate(view) {
    const current = get().view;
    if (JSON.stringify(view) === JSON.stringify(current)) return;
    // A thread open in a mailbox means nothing among the results, nor one
    // opened from the results (maybe of another account) in a mailbox: going
    // into search or out of it starts with none open.
    if ((current.kind === 'search') !== (view.kind === 'search')) {
      useSelection.getState().openThread(null);
      if (view.kind === 'search') set({ searchThreadAccount: null });
    }
    set(view.kind === 'mail' && view.accountId && view.mailboxId ? { view, lastMailView: view } : { view });
  },
  openComposer(draft) {
    const { view, lastMailView, navigate, composerDraft, composerSeq } = get();
    if (view.kind !== 'mail' && view.kind !== 'search') navigate(lastMailView ?? DEFAULT_MAIL_VIEW);
    if (composerDraft && isBlankPrefill(draft)) return;
    set({ composerDraft: draft, composerSeq: composerSeq + 1 });
  },
  closeComposer: () => set({ composerDraft: null }),
  setSearchThreadAccount: (searchThreadAccount) => set({ searchThreadAccount }),
}));

/** A prefill with nothing in it: opening a composer with it starts from nothing. */
export function isBlankPrefill(prefill: DraftPrefill): boolean {
  return Object.values(prefill).every((v) => v === null || v === undefined || v === '' || (Array.isArray(v) && v.length === 0));
}

/** Leaves the search view for the mail view shown before it. */
export function leaveSearch(): void {
  const { lastMailView, navigate } = useNavigation.getState();
  navigate(lastMailView ?? DEFAULT_MAIL_VIEW);
}
