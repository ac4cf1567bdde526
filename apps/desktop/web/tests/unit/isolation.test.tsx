// Names and subjects are shown isolated (<bdi>), each on its own, so that a
// direction override (U+202E) in one cannot reorder what stands beside it;
// and the recipient field commits a pasted list whole and refuses a name
// that holds address text, saying why.
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { EmailAddress, ThreadSummary } from '../../src/backend/types';
import { TooltipProvider } from '../../src/components/Tooltip';
import { RecipientField } from '../../src/features/mail/Composer/RecipientField';
import { AddressLine, NameList } from '../../src/features/mail/lib/Names';
import { ThreadRow } from '../../src/features/mail/ThreadList/ThreadRow';

vi.mock('../../src/queries/hooks', () => ({ useRecipientSuggestions: () => ({ hits: [], current: true }) }));

const OVERRIDE = '\u202E';
const isolated = (root: Element) => [...root.querySelectorAll('bdi')].map((b) => b.textContent);

describe('isolated names and subjects', () => {
  const thread: ThreadSummary = {
    accountId: 'a',
    threadId: 't1',
    subject: `Invoice ${OVERRIDE}fdp.exe`,
    participants: [
      { name: `Ada ${OVERRIDE}Lindqvist`, email: 'ada@x.example' },
      { name: 'דוד כהן', email: 'david@x.example' },
      { name: null, email: 'c@x.example' },
    ],
    preview: `${OVERRIDE}preview`,
    newestAt: 1_700_000_000,
    emailCount: 3,
    unreadCount: 0,
    isFlagged: false,
    hasAttachment: false,
  };

  it('in the thread list: every name, the subject and the preview', () => {
    const { container } = render(
      <ThreadRow thread={thread} height={64} cursor={false} selected={false} selectionMode={false} onOpen={() => {}} />,
    );
    expect(isolated(container.querySelector('.thread-sender')!)).toEqual(['Ada', 'דוד']);
    expect(container.querySelector('.thread-sender')!.textContent).toBe('Ada, דוד +1');
    expect(isolated(container.querySelector('.thread-subject')!)).toEqual([thread.subject]);
    expect(isolated(container.querySelector('.thread-preview')!)).toEqual([thread.preview]);
  });

  it('in the reading pane: names and header lines, one address at a time', () => {
    const list: EmailAddress[] = [
      { name: `Lindqvist, Ada ${OVERRIDE}`, email: 'ada@x.example' },
      { name: null, email: 'b@x.example' },
    ];
    const names = render(<NameList list={list} />).container;
    expect(isolated(names)).toEqual([`Lindqvist, Ada ${OVERRIDE}`, 'b@x.example']);
    const line = render(<AddressLine list={list} />).container;
    expect(isolated(line)).toEqual([`"Lindqvist, Ada ${OVERRIDE}" <ada@x.example>`, 'b@x.example']);
  });
});

function Field({ initial = [] as EmailAddress[] }) {
  const [value, setValue] = useState<EmailAddress[]>(initial);
  const [text, setText] = useState('');
  return (
    <TooltipProvider>
      <RecipientField label="To" value={value} onChange={setValue} text={text} onTextChange={setText} />
    </TooltipProvider>
  );
}

describe('the recipient field', () => {
  const input = () => screen.getByRole('combobox', { name: 'To recipients' });
  const pills = () =>
    [...document.querySelectorAll('.pill')].map((p) => [
      p.querySelector('bdi')?.textContent,
      p.querySelector('button')?.getAttribute('aria-label'),
    ]);

  it('commits a pasted list with Enter as one pill per recipient, each name isolated', () => {
    render(<Field />);
    fireEvent.change(input(), { target: { value: '"Lindqvist, Ada" <a@x.example>, Bob <b@y.example>' } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(pills()).toEqual([
      ['Lindqvist, Ada', 'Remove a@x.example'],
      ['Bob', 'Remove b@y.example'],
    ]);
    expect((input() as HTMLInputElement).value).toBe('');
  });

  it.each([
    ['ada@example.com <bob@example.com>'],
    ['Ada <evil@attacker.example> <ada@example.com>'],
    ['"bob@example.com" <evil@attacker.example>'],
  ])('refuses %j: no pill shows an address it does not send to', (pasted) => {
    render(<Field />);
    fireEvent.change(input(), { target: { value: pasted } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(pills()).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe('a name holds address text');
    expect(input().getAttribute('aria-invalid')).toBe('true');
    expect((input() as HTMLInputElement).value).toBe(pasted);
  });

  it('types a comma inside a quoted name instead of committing', () => {
    render(<Field />);
    fireEvent.change(input(), { target: { value: '"Lindqvist' } });
    const typed = fireEvent.keyDown(input(), { key: ',' });
    expect(typed).toBe(true);
    expect(pills()).toEqual([]);
  });
});
