// The first view's reads, started by the entry before React renders: the
// accounts, then the start account's mailboxes, then the first page of its
// first mailbox, each as soon as the one before has answered, while the
// page is still building its frame. The views find the answers in the cache
// under the keys they read, and the inbox is opened as soon as it is known
// (as the shell's first-mailbox rule would on its next render).
import type { QueryClient } from '@tanstack/react-query';
import { accountsQuery, mailboxesQuery, threadsQuery } from '../queries/hooks';
import { useNavigation } from '../stores/navigation';
import { firstMailbox, startAccount } from './shell/rules';

/** Resolves once the first page is in the cache or a read failed (the views then show it and retry). */
export async function loadFirstView(client: QueryClient): Promise<void> {
  try {
    const accounts = await client.fetchQuery(accountsQuery());
    const chosen = () => {
      const { view } = useNavigation.getState();
      return view.kind === 'mail' && !view.mailboxId ? view : null;
    };
    const account = startAccount(accounts, chosen()?.accountId ?? null);
    if (!account || !chosen()) return;
    const mailbox = firstMailbox(await client.fetchQuery(mailboxesQuery(account.id)));
    if (!mailbox || !chosen()) return;
    // Asked for before the view changes: the change re-renders at once,
    // and the request would wait for that.
    const threads = client.prefetchInfiniteQuery(threadsQuery(account.id, mailbox.id));
    useNavigation.getState().navigate({ kind: 'mail', accountId: account.id, mailboxId: mailbox.id });
    await threads;
  } catch {
    // The failed read stays in the cache as failed; its view shows it.
  }
}
