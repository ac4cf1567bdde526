// Names and subjects are shown isolated (<bdi>), each on its own, so that a
// direction override (U+202E) in one cannot reorder what stands beside it;
// and the recipient field commits a pasted list whole and refuses a name
// that holds address text or a part that is no address, saying why; Tab
// commits what is typed and moves on.
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { EmailAddress, ThreadSummary } from '../../src/backend/types';
import { TooltipProvider } from '../../src/components/Tooltip';
import { RecipientField } from '../../src/features/mail/Composer/RecipientField';
import { AddressLine, NameList } from '../../src/features/mail/lib/Names';
import { ThreadRow } from '../../src/features/mail/ThreadList/ThreadRow';

const suggested = vi.hoisted(() => ({
  hits: [] as Array<{ displayName: string; email: string }>,
  current: true,
  now: (_text: string): Promise<Array<{ displayName: string; email: string }>> => Promise.resolve([]),
}));
vi.mock('../../src/queries/hooks', () => ({ useRecipientSuggestions: () => suggested }));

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
      <input aria-label="Subject" />
    </TooltipProvider>
  );
}

describe('the recipient field', () => {
  beforeEach(() => {
    suggested.hits = [];
    suggested.current = true;
    suggested.now = () => Promise.resolve([]);
  });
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

  it.each([
    ['ada@x.example, bob', '“bob” is not an email address'],
    // Full-width letters and at sign look like an address and are none.
    ['ada@x.example, Ｂob＠example.com', '“Ｂob＠example.com” is not an email address'],
  ])('says which part of the pasted %j is no address, and commits none of it', (pasted, why) => {
    render(<Field />);
    fireEvent.change(input(), { target: { value: pasted } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(pills()).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe(why);
    expect((input() as HTMLInputElement).value).toBe(pasted);
  });

  it('Tab commits the suggestion taken and moves on to the next field', async () => {
    const user = userEvent.setup();
    suggested.hits = [{ displayName: 'Rafael Ortiz', email: 'rafael@x.example' }];
    render(<Field />);
    await user.click(input());
    await user.keyboard('raf');
    await user.tab();
    expect(pills()).toEqual([['Rafael Ortiz', 'Remove rafael@x.example']]);
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Subject' }));
    // What is typed next goes to the subject, not to To.
    await user.keyboard('Plans');
    expect((screen.getByRole('textbox', { name: 'Subject' }) as HTMLInputElement).value).toBe('Plans');
    expect((input() as HTMLInputElement).value).toBe('');
  });

  it('Tab commits a whole address typed, and moves on', async () => {
    const user = userEvent.setup();
    render(<Field />);
    await user.click(input());
    await user.keyboard('bob@y.example');
    await user.tab();
    expect(pills()).toEqual([['bob@y.example', 'Remove bob@y.example']]);
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Subject' }));
  });

  /** "raf" typed and Tab pressed before its suggestions came; the answer comes when the test says. */
  async function tabBeforeTheSuggestions() {
    const user = userEvent.setup();
    let answer: (hits: Array<{ displayName: string; email: string }>) => void = () => {};
    suggested.current = false;
    suggested.now = () => new Promise((resolve) => (answer = resolve));
    render(<Field />);
    await user.click(input());
    await user.keyboard('raf');
    await user.tab();
    const rafael = () => act(async () => answer([{ displayName: 'Rafael Ortiz', email: 'rafael@x.example' }]));
    return { user, rafael };
  }

  it('Tab before the suggestions came commits the first of them once they come', async () => {
    const { rafael } = await tabBeforeTheSuggestions();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Subject' }));
    expect(pills()).toEqual([]);
    await rafael();
    expect(pills()).toEqual([['Rafael Ortiz', 'Remove rafael@x.example']]);
    expect((input() as HTMLInputElement).value).toBe('');
  });

  it('a late answer commits nothing once the text has changed', async () => {
    const { user, rafael } = await tabBeforeTheSuggestions();
    await user.click(input());
    await user.keyboard('a');
    await rafael();
    expect(pills()).toEqual([]);
    expect((input() as HTMLInputElement).value).toBe('rafa');
  });

  /** "jonas" typed and `key` pressed while "Erik Johansson" is still shown from "j"; its own answer comes when the test says. */
  async function jonasBeforeItsSuggestions(key: string) {
    const user = userEvent.setup();
    let answer: (hits: Array<{ displayName: string; email: string }>) => void = () => {};
    suggested.hits = [{ displayName: 'Erik Johansson', email: 'erik@x.example' }];
    suggested.current = false;
    suggested.now = () => new Promise((resolve) => (answer = resolve));
    render(<Field />);
    await user.click(input());
    await user.keyboard(`jonas${key}`);
    return (hits: Array<{ displayName: string; email: string }>) => act(async () => answer(hits));
  }

  it.each(['{Enter}', ',', '{Tab}'])("a name typed faster than its suggestions never takes an earlier text's (%s)", async (key) => {
    const answer = await jonasBeforeItsSuggestions(key);
    expect(pills()).toEqual([]);
    await answer([{ displayName: 'Jonas Berg', email: 'jonas@x.example' }]);
    expect(pills()).toEqual([['Jonas Berg', 'Remove jonas@x.example']]);
  });

  it('Enter on a name nobody matches says why once the suggestions came', async () => {
    const answer = await jonasBeforeItsSuggestions('{Enter}');
    await answer([]);
    expect(pills()).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe('“jonas” is not an email address');
    expect((input() as HTMLInputElement).value).toBe('jonas');
  });

  it('a suggestion the user moved to is taken even while newer ones are on their way', async () => {
    const user = userEvent.setup();
    suggested.hits = [
      { displayName: 'Erik Johansson', email: 'erik@x.example' },
      { displayName: 'Jonas Berg', email: 'jonas@x.example' },
    ];
    suggested.current = false;
    suggested.now = () => new Promise(() => {});
    render(<Field />);
    await user.click(input());
    await user.keyboard('jo{ArrowDown}{Enter}');
    expect(pills()).toEqual([['Jonas Berg', 'Remove jonas@x.example']]);
  });

  it('a pill shows a pasted name as it reads, never turned by its direction controls', () => {
    render(<Field />);
    fireEvent.change(input(), { target: { value: '\u202Eevil\u202C <rtl@example.com>' } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(pills()).toEqual([['evil', 'Remove rtl@example.com']]);
  });
});
