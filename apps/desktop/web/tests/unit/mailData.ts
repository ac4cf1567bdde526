// Small, hand-made mail for the cache and mutation tests.
import type { InfiniteData } from '@tanstack/react-query';
import type { Mailbox, MailboxRole, MessageEnvelope, Page, ThreadDetail, ThreadSummary } from '../../src/backend/types';
import { FULL_RIGHTS } from '../../src/fixture/world';

export function mailbox(id: string, role: MailboxRole | null, totalEmails: number, unreadEmails: number, accountId = 'a'): Mailbox {
  return {
    accountId,
    id,
    parentId: null,
    name: id,
    role,
    sortOrder: 0,
    totalEmails,
    unreadEmails,
    isSubscribed: true,
    myRights: FULL_RIGHTS,
  };
}

export function summary(threadId: string, emailCount: number, unreadCount: number, extra: Partial<ThreadSummary> = {}): ThreadSummary {
  return {
    accountId: 'a',
    threadId,
    subject: `Subject ${threadId}`,
    participants: [{ name: 'Jonas Berg', email: 'jonas@example.com' }],
    preview: 'preview',
    newestAt: 1_700_000_000,
    emailCount,
    unreadCount,
    isFlagged: false,
    hasAttachment: false,
    ...extra,
  };
}

export function message(id: string, threadId: string, receivedAt: number, isSeen: boolean, isFlagged = false): MessageEnvelope {
  return {
    accountId: 'a',
    id,
    threadId,
    from: [{ name: null, email: 'jonas@example.com' }],
    to: [],
    cc: [],
    subject: 's',
    preview: 'p',
    receivedAt,
    isSeen,
    isFlagged,
    isDraft: false,
    hasAttachment: false,
  };
}

export function detail(threadId: string, messages: MessageEnvelope[]): ThreadDetail {
  return { accountId: 'a', threadId, subject: `Subject ${threadId}`, messages };
}

export function pages(...items: ThreadSummary[][]): InfiniteData<Page<ThreadSummary>, string | undefined> {
  return {
    pages: items.map((list, i) => ({ items: list, nextCursor: i < items.length - 1 ? `c${i + 1}` : null })),
    pageParams: items.map((_, i) => (i === 0 ? undefined : `c${i}`)),
  };
}
