// @vitest-environment node
// The rows behind `Backend`'s methods. Their fit to `Commands` is the
// compiler's to check: tsc reads this file (`npm run typecheck`, and the
// build), and each `@ts-expect-error` below fails the check once the row
// under it compiles.
import { describe, expect, it } from 'vitest';
import { noResult, row } from '../../src/backend/backend';
import { shownAccount } from '../../src/backend/shownText';
import type { Transport } from '../../src/backend/transport';
import type { Account, MoveThreadsArgs, SearchQuery } from '../../src/backend/types';

function shell(answer: unknown) {
  const sent: Array<{ cmd: string; args: unknown }> = [];
  const transport = {
    invoke: async (cmd: string, args: unknown) => {
      sent.push({ cmd, args });
      return answer;
    },
    listen: () => () => {},
  } as unknown as Transport;
  return { sent, transport };
}

const shownAccounts = (accounts: Account[]) => accounts.map(shownAccount);

describe('a page command row', () => {
  it('sends its command with the argument object it makes, and answers what it shows', async () => {
    const accounts = [{ id: 'a', name: '\u202EAda', isPersonal: true, isReadOnly: false }];
    const shown = shell(accounts);
    const listAccounts = row(
      'list_accounts',
      () => ({}),
      (r) => r.map(shownAccount),
    );
    expect(await listAccounts.send(shown.transport, [])).toEqual([{ ...accounts[0], name: 'Ada' }]);
    expect(shown.sent).toEqual([{ cmd: 'list_accounts', args: {} }]);

    const kept = shell({ outboxId: '7' });
    expect(await row('send_draft', (localId: string) => ({ localId })).send(kept.transport, ['l1'])).toEqual({ outboxId: '7' });
    expect(kept.sent).toEqual([{ cmd: 'send_draft', args: { localId: 'l1' } }]);

    const none = shell(null);
    expect(await row('cancel_send', (outboxId: string) => ({ outboxId }), noResult).send(none.transport, ['42'])).toBeUndefined();
  });

  it('does not compile when its arguments or its answer do not fit its command', () => {
    const rows = [
      // @ts-expect-error a key the command does not read
      row('get_thread', (accountId: string, threadId: string) => ({ accountId, threadId, mailboxId: 'm' })),
      // @ts-expect-error a key the command needs, missing
      row('get_thread', (accountId: string) => ({ accountId })),
      // @ts-expect-error a key of the wrong type
      row('send_draft', (localId: number) => ({ localId })),
      // @ts-expect-error arguments for a command that takes none
      row('sign_out', (accountId: string) => ({ accountId })),
      // @ts-expect-error a nested record of another command
      row('search', (p: MoveThreadsArgs) => ({ q: p })),
      // @ts-expect-error the answer read as another command's
      row('list_mailboxes', (accountId: string) => ({ accountId }), shownAccounts),
      // @ts-expect-error an answer the command gives, dropped as none
      row('move_threads', (p: MoveThreadsArgs) => ({ p }), noResult),
      // @ts-expect-error a command the shell does not serve
      row('list_acounts', () => ({})),
      // The same rows, fitted: these compile.
      row('search', (q: SearchQuery) => ({ q })),
      row('sign_out', () => ({}), noResult),
    ];
    expect(rows).toHaveLength(10);
  });
});
