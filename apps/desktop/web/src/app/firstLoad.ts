// The first view's reads, started by the entry before React renders: the
// accounts, the start account's mailboxes and the first page of its first
// mailbox. The start mailbox of the last start is remembered, so all three
// go out at once; each is otherwise asked for as soon as the one before has
// answered (a first start, another account). The views find the answers in
// the cache under the keys they read, and the inbox is opened as soon as it
// is known (as the shell's first-mailbox rule would on its next render).
import type { QueryClient } from '@tanstack/react-query';
import { accountsQuery, mailboxesQuery, threadsQuery } from '../queries/hooks';
import { useNavigation } from '../stores/navigation';
import { markStartup } from './firstView';
import { firstMailbox, startAccount } from './shell/rules';

/** Where the last start opened: {"accountId", "mailboxId"}. */
export const START_MAILBOX_KEY = 'vantle.start-mailbox';

interface StartMailbox {
  accountId: string;
  mailboxId: string;
}

function remembered(): StartMailbox | null {
  try {
    const value = JSON.parse(localStorage.getItem(START_MAILBOX_KEY) ?? 'null') as Partial<StartMailbox> | null;
    return typeof value?.accountId === 'string' && typeof value.mailboxId === 'string'
      ? { accountId: value.accountId, mailboxId: value.mailboxId }
      : null;
  } catch {
    return null;
  }
}

function remember(start: StartMailbox): void {
  try {
    localStorage.setItem(START_MAILBOX_KEY, JSON.stringify(start));
  } catch {
    // Without storage the next start asks one read after the other.
  }
}

/** Resolves once the first page is in the cache or a read failed (the views then show it and retry). */
export async function loadFirstView(client: QueryClient): Promise<void> {
  const chosen = () => {
    const { view } = useNavigation.getState();
    return view.kind === 'mail' && !view.mailboxId ? view : null;
  };
  markStartup('first reads asked');
  try {
    const accountsRead = client.fetchQuery(accountsQuery());
    const last = chosen() ? remembered() : null;
    if (last) {
      // Asked for at once; a read the start turns out not to need is only
      // an unused answer in the cache.
      void client.prefetchQuery(mailboxesQuery(last.accountId));
      void client.prefetchInfiniteQuery(threadsQuery(last.accountId, last.mailboxId));
    }
    const account = startAccount(await accountsRead, chosen()?.accountId ?? null);
    markStartup('accounts read');
    if (!account || !chosen()) return;
    const mailbox = firstMailbox(await client.fetchQuery(mailboxesQuery(account.id)));
    if (!mailbox || !chosen()) return;
    // Asked for (or joined) before the view changes: the change re-renders
    // at once, and the request would wait for that.
    const threads = client.prefetchInfiniteQuery(threadsQuery(account.id, mailbox.id));
    useNavigation.getState().navigate({ kind: 'mail', accountId: account.id, mailboxId: mailbox.id });
    if (last?.accountId !== account.id || last.mailboxId !== mailbox.id) {
      remember({ accountId: account.id, mailboxId: mailbox.id });
    }
    await threads;
    markStartup('first page read');
  } catch {
    // The failed read stays in the cache as failed; its view shows it.
  }
}
