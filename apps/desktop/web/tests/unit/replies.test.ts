// @vitest-environment node
// Who a reply goes to, from the table of cases the core's reply_recipients
// answers too: the page and an agent's reply must agree.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { EmailAddress } from '../../src/backend/types';
import { isPlainAddress, ownAddresses, replyDraft, replyRecipients } from '../../src/features/mail/ReadingPane/replies';
import { detail, message } from './mailData';

interface ReplyCase {
  name: string;
  from: EmailAddress[];
  to: EmailAddress[];
  cc: EmailAddress[];
  reply: { to: EmailAddress[]; cc: EmailAddress[] };
  replyAll: { to: EmailAddress[]; cc: EmailAddress[] };
}

const table = JSON.parse(
  readFileSync(new URL('../../../../../components/vantle-core/tests/data/reply_cases.json', import.meta.url), 'utf8'),
) as { own: string[]; cases: ReplyCase[] };

describe('reply recipients, from the shared table', () => {
  const own = new Set(table.own);
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(replyRecipients(c, false, own)).toEqual(c.reply);
    expect(replyRecipients(c, true, own)).toEqual(c.replyAll);
  });
});

describe('reply drafts', () => {
  const accounts = [
    { id: 'a', name: 'Ada <ADA@x.example>', isPersonal: true, isReadOnly: false },
    { id: 'b', name: 'ada.work@x.example', isPersonal: false, isReadOnly: false },
    { id: 't', name: 'Team', isPersonal: false, isReadOnly: false },
  ];

  it('count every account address of the user as the user', () => {
    expect([...ownAddresses(accounts)].sort()).toEqual(['ada.work@x.example', 'ada@x.example']);
    expect(ownAddresses(undefined).size).toBe(0);
  });

  it('answer the latest message of the thread', () => {
    const sent = {
      ...message('m2', 't', 200, true),
      from: [{ name: 'Ada', email: 'ada@x.example' }],
      to: [{ name: 'B', email: 'b@x.example' }],
    };
    const thread = { ...detail('t', [message('m1', 't', 100, true), sent]), subject: 'Budget' };
    expect(replyDraft(thread, accounts, false)).toEqual({
      accountId: 'a',
      to: [{ name: 'B', email: 'b@x.example' }],
      cc: [],
      subject: 'Re: Budget',
      inReplyTo: 'm2',
    });
  });

  it.each([
    ['ada@x.example', true],
    ['a@b', true],
    ['ada', false],
    ['@x.example', false],
    ['ada@', false],
    ['a@b@c', false],
    ['a\u00A0b@x.example', false],
    ['a\u0085b@x.example', false],
    ['a\uFEFFb@x.example', true],
    [`a@${'d'.repeat(252)}`, true],
    [`a@${'d'.repeat(253)}`, false],
    ['ä@x.example', true],
    [`ä@${'d'.repeat(251)}`, true],
    [`ä@${'d'.repeat(252)}`, false],
  ])('%j is a plain address: %s', (address, plain) => {
    expect(isPlainAddress(address)).toBe(plain);
  });
});
