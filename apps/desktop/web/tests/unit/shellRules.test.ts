// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  contextText,
  firstMailbox,
  mailboxRank,
  mailboxTree,
  roleTarget,
  sinceText,
  startAccount,
  syncLine,
} from '../../src/app/shell/rules';
import { mainLayout } from '../../src/app/shell/layout';
import type { Account, Mailbox } from '../../src/backend/types';
import type { AppView } from '../../src/stores/navigation';
import { mailbox } from './mailData';

const personal: Account = { id: 'p', name: 'Ada <ada@example.com>', isPersonal: true, isReadOnly: false };
const shared: Account = { id: 's', name: 'Team <team@example.com>', isPersonal: false, isReadOnly: false };

describe('the first mailbox', () => {
  it.each<[string, Account[], string | null, string | undefined]>([
    ['the view’s account when it names one', [shared, personal], 's', 's'],
    ['else the personal account, even when listed second', [shared, personal], null, 'p'],
    ['else the first account', [shared], null, 's'],
    ['an unknown view account falls back to the personal one', [shared, personal], 'gone', 'p'],
    ['no accounts, no account', [], null, undefined],
  ])('%s', (_name, accounts, viewAccount, expected) => {
    expect(startAccount(accounts, viewAccount)?.id).toBe(expected);
  });

  it('is the inbox, or the first mailbox of an account without one', () => {
    expect(firstMailbox([mailbox('a', null, 0, 0), mailbox('i', 'inbox', 0, 0)])?.id).toBe('i');
    expect(firstMailbox([mailbox('x', 'archive', 0, 0), mailbox('y', null, 0, 0)])?.id).toBe('x');
    expect(firstMailbox([])).toBeUndefined();
  });
});

describe('going to a role', () => {
  const boxes = [
    [mailbox('p-in', 'inbox', 0, 0, 'p'), mailbox('p-sent', 'sent', 0, 0, 'p'), mailbox('p-arch', 'archive', 0, 0, 'p')],
    [mailbox('s-in', 'inbox', 0, 0, 's'), mailbox('s-sent', 'sent', 0, 0, 's')],
  ];
  const accounts = [personal, shared];
  it.each<[string, AppView, string, string | null]>([
    ['in a shared mailbox, that account’s sent mailbox', { kind: 'mail', accountId: 's', mailboxId: 's-in' }, 'sent', 's-sent'],
    ['in the calendar, the first account’s', { kind: 'calendar' }, 'sent', 'p-sent'],
    ['a role the shared account lacks, the first account’s', { kind: 'mail', accountId: 's', mailboxId: 's-in' }, 'archive', 'p-arch'],
    ['a role nobody has, nothing', { kind: 'mail', accountId: 'p', mailboxId: 'p-in' }, 'trash', null],
  ])('%s', (_name, view, role, expected) => {
    expect(roleTarget(role as never, view, accounts, boxes)?.mailboxId ?? null).toBe(expected);
  });
});

describe('the mailbox tree', () => {
  it('ranks roles, then other mailboxes by sort order, then names, at every level', () => {
    const list: Mailbox[] = [
      { ...mailbox('n2', null, 0, 0), name: 'Zeta', sortOrder: 1 },
      { ...mailbox('n1', null, 0, 0), name: 'Alpha', sortOrder: 1 },
      { ...mailbox('n0', null, 0, 0), name: 'Last', sortOrder: 9 },
      mailbox('junk', 'junk', 0, 0),
      mailbox('imp', 'important', 0, 0),
      mailbox('inbox', 'inbox', 0, 0),
      mailbox('drafts', 'drafts', 0, 0),
      { ...mailbox('c2', null, 0, 0), name: 'b child', parentId: 'inbox' },
      { ...mailbox('c1', null, 0, 0), name: 'a child', parentId: 'inbox' },
      { ...mailbox('orphan', null, 0, 0), name: 'Orphan', parentId: 'missing', sortOrder: 5 },
    ];
    const tree = mailboxTree(list);
    expect(tree.map((n) => n.mailbox.id)).toEqual(['inbox', 'drafts', 'junk', 'imp', 'n1', 'n2', 'orphan', 'n0']);
    expect(tree[0]!.children.map((n) => n.mailbox.id)).toEqual(['c1', 'c2']);
    expect(mailboxRank(mailbox('x', 'all', 0, 0))).toBe(90);
  });

  it('survives a parent cycle', () => {
    const list = [
      { ...mailbox('a', null, 0, 0), parentId: 'b' },
      { ...mailbox('b', null, 0, 0), parentId: 'a' },
      mailbox('root', 'inbox', 0, 0),
    ];
    expect(mailboxTree(list).map((n) => n.mailbox.id)).toEqual(['root']);
  });
});

describe('the status bar', () => {
  it.each<[number | null, number, string]>([
    [null, 1000, 'never'],
    [995, 1000, 'just now'],
    [990, 1000, '10s ago'],
    [941, 1000, '59s ago'],
    [940, 1000, '1m ago'],
    [1000 - 3599, 1000, '59m ago'],
    [1000 - 7300, 1000, '2h ago'],
    [1010, 1000, 'just now'],
  ])('since %s at %s: %s', (last, now, expected) => {
    expect(sinceText(last, now)).toBe(expected);
  });

  const none = { pendingChanges: 0, unsentMessages: 0, failedMessages: 0 };
  const two = { ...none, pendingChanges: 2 };
  const both = { pendingChanges: 2, unsentMessages: 1, failedMessages: 1 };
  it.each([
    [
      'a refused sign-in wins',
      { connection: 'offline', authFailed: true, lastSyncedAt: 1, syncingPhase: null },
      { tone: 'danger', pulse: false, text: 'Sign-in refused — changes kept on this device' },
    ],
    [
      'offline with a change queued wins over a phase, and says when the last pass was',
      { connection: 'offline', authFailed: false, lastSyncedAt: 40, syncingPhase: 'Backfill', unsent: two },
      { tone: 'warning', pulse: false, text: 'Offline — changes queued · last synced 1m ago' },
    ],
    [
      'offline before any pass, a message queued',
      { connection: 'offline', authFailed: false, lastSyncedAt: null, syncingPhase: null, unsent: { ...none, unsentMessages: 1 } },
      { tone: 'warning', pulse: false, text: 'Offline — changes queued' },
    ],
    [
      'offline with nothing queued says no more',
      { connection: 'offline', authFailed: false, lastSyncedAt: 40, syncingPhase: null, unsent: none },
      { tone: 'warning', pulse: false, text: 'Offline · last synced 1m ago' },
    ],
    [
      'offline, a message that failed for good is not queued',
      { connection: 'offline', authFailed: false, lastSyncedAt: null, syncingPhase: null, unsent: { ...none, failedMessages: 1 } },
      { tone: 'warning', pulse: false, text: 'Offline' },
    ],
    [
      'changes waiting are never "synced"',
      { connection: 'polling', authFailed: false, lastSyncedAt: 90, syncingPhase: null, unsent: two },
      { tone: 'accent', pulse: false, text: '2 changes waiting' },
    ],
    [
      'nor is mail in the outbox, whatever push says',
      { connection: 'push', authFailed: false, lastSyncedAt: 99, syncingPhase: null, unsent: both, pushLiveSince: 50 },
      { tone: 'accent', pulse: false, text: '2 changes waiting · 1 message in the Outbox' },
    ],
    [
      'one change, two messages',
      {
        connection: 'polling',
        authFailed: false,
        lastSyncedAt: 90,
        syncingPhase: null,
        unsent: { pendingChanges: 1, unsentMessages: 2, failedMessages: 0 },
      },
      { tone: 'accent', pulse: false, text: '1 change waiting · 2 messages in the Outbox' },
    ],
    [
      'push live and a pass since: up to date, not an ageing time',
      { connection: 'push', authFailed: false, lastSyncedAt: 30, syncingPhase: null, unsent: none, pushLiveSince: 20 },
      { tone: 'success', pulse: false, text: 'Up to date' },
    ],
    [
      'push live, but no pass since it came up: the time',
      { connection: 'push', authFailed: false, lastSyncedAt: 30, syncingPhase: null, unsent: none, pushLiveSince: 31 },
      { tone: 'success', pulse: false, text: 'Synced · 1m ago' },
    ],
    [
      'polling is never "up to date" nor green: the server is not heard from between polls',
      { connection: 'polling', authFailed: false, lastSyncedAt: 30, syncingPhase: null, unsent: none, pushLiveSince: 20 },
      { tone: 'warning', pulse: false, text: 'No live updates · last synced 1m ago' },
    ],
    [
      'polling before any pass',
      { connection: 'polling', authFailed: false, lastSyncedAt: null, syncingPhase: null },
      { tone: 'warning', pulse: false, text: 'No live updates' },
    ],
    [
      'a phase pulses',
      { connection: 'push', authFailed: false, lastSyncedAt: 1, syncingPhase: 'Backfill' },
      { tone: 'accent', pulse: true, text: 'Backfill' },
    ],
    [
      'connected, never synced, is not "synced"',
      { connection: 'push', authFailed: false, lastSyncedAt: null, syncingPhase: null },
      { tone: 'muted', pulse: false, text: 'Connected · not synced yet' },
    ],
    [
      'otherwise synced, and how long ago',
      { connection: 'push', authFailed: false, lastSyncedAt: 30, syncingPhase: null },
      { tone: 'success', pulse: false, text: 'Synced · 1m ago' },
    ],
  ] as const)('%s', (_name, status, expected) => {
    expect(syncLine(status, 100)).toEqual(expected);
  });

  it('names the mailbox with its counts, or the view', () => {
    const inbox = { ...mailbox('i', 'inbox', 12345, 3), name: 'Inbox' };
    const view: AppView = { kind: 'mail', accountId: 'a', mailboxId: 'i' };
    expect(contextText(view, inbox)).toBe('Inbox · 12,345 messages · 3 unread');
    expect(contextText(view, { ...inbox, unreadEmails: 0 })).toBe('Inbox · 12,345 messages');
    expect(contextText({ kind: 'mail', accountId: null, mailboxId: null }, undefined)).toBe('Mail');
    expect(contextText({ kind: 'outbox' }, undefined)).toBe('Outbox');
    expect(contextText({ kind: 'search', query: 'x' }, undefined)).toBe('Search');
  });
});

describe('the main area’s layout for its width', () => {
  it.each<[string, number, number, 'three-pane' | 'two-pane', { twoPane: boolean; listScale: number }]>([
    ['not measured: as chosen', 0, 380, 'three-pane', { twoPane: false, listScale: 1 }],
    ['a 900 px window beside the sidebar falls back to two panes', 660, 380, 'three-pane', { twoPane: true, listScale: 1 }],
    ['room for the list and the least reading pane: three', 761, 380, 'three-pane', { twoPane: false, listScale: 1 }],
    ['a wider list needs more room', 761, 480, 'three-pane', { twoPane: true, listScale: 1 }],
    ['two panes chosen stay two', 1680, 380, 'two-pane', { twoPane: true, listScale: 1.6 }],
    ['a 1280 px window: the list as set', 1040, 380, 'three-pane', { twoPane: false, listScale: 1 }],
    ['wider: the list grows with the room', 1300, 380, 'three-pane', { twoPane: false, listScale: 1.25 }],
    ['and no further than its cap', 2320, 380, 'three-pane', { twoPane: false, listScale: 1.6 }],
  ])('%s', (_, width, listWidth, chosen, expected) => {
    expect(mainLayout(width, listWidth, chosen)).toEqual(expected);
  });
});
