// The address book: a filterable alphabetical list and the selected
// contact's details, with copy and compose.
import { Copy, PenSquare } from 'lucide-react';
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { Contact } from '../../backend/types';
import { Button, IconButton } from '../../components/Button';
import { Input } from '../../components/controls';
import { Pane, PaneHeader } from '../../components/Pane';
import { EmptyState, ErrorState, SkeletonRows } from '../../components/small';
import { SplitView } from '../../components/SplitView';
import { MixedVirtualList, type VirtualListHandle } from '../../components/VirtualList';
import { useToast } from '../../components/Toast';
import { sequencePending, useKeys } from '../../keyboard/useKeys';
import { nextItemIndex } from '../../lib/cursor';
import { backendClient } from '../../queries/backendClient';
import { copyText } from '../settings/parts';

export type ContactRow = { kind: 'letter'; key: string; letter: string } | { kind: 'contact'; key: string; contact: Contact };

export function groupLetter(name: string): string {
  const first = name.charAt(0).toUpperCase();
  return /^[A-Z]$/.test(first) ? first : '#';
}

interface IndexedContact {
  contact: Contact;
  /** Name, organisation and addresses in lower case, one per line: what the filter looks in. */
  haystack: string;
  letter: string;
}

const byName = new Intl.Collator();

/** Sorted by name once per load, with the filter's text made once: a keystroke only filters. */
export function indexContacts(contacts: readonly Contact[]): IndexedContact[] {
  return contacts
    .map((contact) => ({
      contact,
      haystack: [contact.displayName, contact.org ?? '', ...contact.emails].join('\n').toLowerCase(),
      letter: groupLetter(contact.displayName),
    }))
    .sort((a, b) => byName.compare(a.contact.displayName, b.contact.displayName));
}

export function filteredRows(index: readonly IndexedContact[], filter: string): ContactRow[] {
  const f = filter.trim().toLowerCase();
  const rows: ContactRow[] = [];
  let letter: string | null = null;
  for (const entry of index) {
    if (f && !entry.haystack.includes(f)) continue;
    if (entry.letter !== letter) {
      rows.push({ kind: 'letter', key: `l:${entry.letter}:${rows.length}`, letter: entry.letter });
      letter = entry.letter;
    }
    rows.push({ kind: 'contact', key: `${entry.contact.accountId}/${entry.contact.id}`, contact: entry.contact });
  }
  return rows;
}

export function contactRows(contacts: readonly Contact[], filter: string): ContactRow[] {
  return filteredRows(indexContacts(contacts), filter);
}

export const CONTACT_ROW_HEIGHT = 32;
export const LETTER_ROW_HEIGHT = 28;

const PANE = { min: 240, max: 400, initial: 300 };

export function ContactsView({ onCompose }: { onCompose(contact: Contact): void }) {
  const toast = useToast();
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [filter, setFilter] = useState('');
  const [cursor, setCursor] = useState(0);
  const [selected, setSelected] = useState<Contact | null>(null);
  const [width, setWidth] = useState(PANE.initial);
  const list = useRef<VirtualListHandle>(null);
  const optionPrefix = useId();

  useEffect(() => {
    let live = true;
    setFailure(null);
    void backendClient()
      .then((b) => b.listContacts(null))
      .then(
        (c) => live && setContacts(c),
        (error: unknown) => live && setFailure({ error }),
      );
    return () => {
      live = false;
    };
  }, [attempt]);

  const index = useMemo(() => indexContacts(contacts ?? []), [contacts]);
  const rows = useMemo(() => filteredRows(index, filter), [index, filter]);
  useEffect(() => setCursor(rows.findIndex((r) => r.kind === 'contact')), [rows]);

  const move = (step: 1 | -1) => {
    const i = nextItemIndex(rows, cursor, step, (r) => r.kind === 'contact');
    if (i === null) return;
    setCursor(i);
    list.current?.scrollToIndex(i);
  };
  const open = () => {
    const row = rows[cursor];
    if (row?.kind === 'contact') setSelected(row.contact);
  };
  useKeys({ 'list.down': () => move(1), 'list.up': () => move(-1), 'list.open': open }, 'list');
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey || sequencePending()) return;
    const run = { j: () => move(1), ArrowDown: () => move(1), k: () => move(-1), ArrowUp: () => move(-1), Enter: open }[e.key];
    if (!run) return;
    e.preventDefault();
    run();
  };

  if (contacts === null) {
    return (
      <Pane label="Contacts" slot="contacts">
        {failure ? (
          <ErrorState title="Couldn't load contacts" error={failure.error} onRetry={() => setAttempt((n) => n + 1)} />
        ) : (
          <SkeletonRows height={CONTACT_ROW_HEIGHT} label="Loading contacts" />
        )}
      </Pane>
    );
  }
  if (contacts.length === 0) {
    return (
      <Pane label="Contacts" slot="contacts">
        <EmptyState title="No contacts" hint="Contacts appear when the server supports JMAP contacts" />
      </Pane>
    );
  }
  const isSelected = (c: Contact) => selected?.id === c.id && selected.accountId === c.accountId;
  const renderRow = (row: ContactRow, i: number) =>
    row.kind === 'letter' ? (
      <div className="section-label contact-letter" role="presentation">
        {row.letter}
      </div>
    ) : (
      <div
        id={`${optionPrefix}-${i}`}
        role="option"
        aria-selected={isSelected(row.contact)}
        className="contact-row"
        data-cursor={i === cursor}
        onClick={() => {
          setCursor(i);
          setSelected(row.contact);
        }}
      >
        <span className="contact-name">{row.contact.displayName || row.contact.emails[0] || '—'}</span>
        <span className="contact-email">{row.contact.emails[0] ?? ''}</span>
      </div>
    );
  const shownCount = rows.filter((r) => r.kind === 'contact').length;
  const left = (
    <Pane
      label="Contact list"
      header={<PaneHeader title="Contacts" actions={<span className="pane-count">{shownCount}</span>} />}
      scroll={false}
    >
      <div className="contacts-filter">
        <Input placeholder="Filter contacts…" aria-label="Filter contacts" value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      <div className="contact-list">
        <MixedVirtualList
          items={rows}
          itemHeight={(row) => (row.kind === 'letter' ? LETTER_ROW_HEIGHT : CONTACT_ROW_HEIGHT)}
          renderRow={renderRow}
          getKey={(row) => row.key}
          onKeyDown={onKeyDown}
          listRef={list}
          aria-label="Contacts"
          focusHome
          activeId={rows[cursor]?.kind === 'contact' ? `${optionPrefix}-${cursor}` : undefined}
        />
      </div>
    </Pane>
  );
  const right = selected ? (
    <Pane label="Contact">
      <div className="contact-detail" data-selectable="">
        <h2 className="contact-detail-name">{selected.displayName || selected.emails[0] || '—'}</h2>
        {selected.org ? <div className="setting-description">{selected.org}</div> : null}
        <div className="section-label">Email</div>
        {selected.emails.map((email) => (
          <div key={email} className="contact-email-row">
            <span>{email}</span>
            <IconButton
              icon={Copy}
              size="sm"
              aria-label={`Copy ${email}`}
              onClick={() => void copyText(email).then((ok) => ok && toast.show({ message: 'Copied' }))}
            />
          </div>
        ))}
        <Button variant="solid" icon={PenSquare} onClick={() => onCompose(selected)}>
          Compose
        </Button>
      </div>
    </Pane>
  ) : (
    <Pane label="Contact">
      <EmptyState title="No contact selected" hint="j/k to move · Enter to open" />
    </Pane>
  );
  return (
    <div className="contacts-view" data-slot="contacts">
      <SplitView
        size={width}
        onSizeChange={setWidth}
        min={PANE.min}
        max={PANE.max}
        defaultSize={PANE.initial}
        label="Resize contacts panes"
      >
        {left}
        {right}
      </SplitView>
    </div>
  );
}
