// The address book: a filterable alphabetical list and the selected
// contact's details, with copy and compose.
import { Copy, PenSquare } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { Contact } from '../../backend/types';
import { Button, IconButton } from '../../components/Button';
import { Input } from '../../components/controls';
import { Pane, PaneHeader } from '../../components/Pane';
import { EmptyState } from '../../components/small';
import { SplitView } from '../../components/SplitView';
import { useToast } from '../../components/Toast';
import { useKeys } from '../../keyboard/useKeys';
import { nextItemIndex } from '../../lib/cursor';
import { backendClient } from '../../queries/backendClient';
import { copyText } from '../settings/parts';

export type ContactRow = { kind: 'letter'; key: string; letter: string } | { kind: 'contact'; key: string; contact: Contact };

export function groupLetter(name: string): string {
  const first = name.charAt(0).toUpperCase();
  return /^[A-Z]$/.test(first) ? first : '#';
}

export function contactRows(contacts: readonly Contact[], filter: string): ContactRow[] {
  const f = filter.trim().toLowerCase();
  const shown = contacts
    .filter((c) => !f || [c.displayName, c.org ?? '', ...c.emails].join('\n').toLowerCase().includes(f))
    .sort((a, b) => a.displayName.localeCompare(b.displayName));
  const rows: ContactRow[] = [];
  let letter: string | null = null;
  for (const c of shown) {
    const l = groupLetter(c.displayName);
    if (l !== letter) {
      rows.push({ kind: 'letter', key: `l:${l}`, letter: l });
      letter = l;
    }
    rows.push({ kind: 'contact', key: `${c.accountId}/${c.id}`, contact: c });
  }
  return rows;
}

const PANE = { min: 240, max: 400, initial: 300 };

export function ContactsView({ onCompose }: { onCompose(contact: Contact): void }) {
  const toast = useToast();
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [filter, setFilter] = useState('');
  const [cursor, setCursor] = useState(0);
  const [selected, setSelected] = useState<Contact | null>(null);
  const [width, setWidth] = useState(PANE.initial);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    void backendClient()
      .then((b) => b.listContacts(null))
      .then(
        (c) => live && setContacts(c),
        () => live && setContacts([]),
      );
    return () => {
      live = false;
    };
  }, []);

  const rows = useMemo(() => contactRows(contacts ?? [], filter), [contacts, filter]);
  useEffect(() => setCursor(rows.findIndex((r) => r.kind === 'contact')), [rows]);

  const move = (step: 1 | -1) => {
    const i = nextItemIndex(rows, cursor, step, (r) => r.kind === 'contact');
    if (i === null) return;
    setCursor(i);
    list.current?.querySelector(`[data-row="${i}"]`)?.scrollIntoView({ block: 'nearest' });
  };
  const open = () => {
    const row = rows[cursor];
    if (row?.kind === 'contact') setSelected(row.contact);
  };
  useKeys({ 'list.down': () => move(1), 'list.up': () => move(-1), 'list.open': open }, 'list');
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const run = { j: () => move(1), ArrowDown: () => move(1), k: () => move(-1), ArrowUp: () => move(-1), Enter: open }[e.key];
    if (!run) return;
    e.preventDefault();
    run();
  };

  if (contacts === null) return <Pane label="Contacts" slot="contacts" />;
  if (contacts.length === 0) {
    return (
      <Pane label="Contacts" slot="contacts">
        <EmptyState title="No contacts" hint="Contacts appear when the server supports JMAP contacts" />
      </Pane>
    );
  }
  const shownCount = rows.filter((r) => r.kind === 'contact').length;
  const left = (
    <Pane label="Contact list" header={<PaneHeader title="Contacts" actions={<span className="pane-count">{shownCount}</span>} />} scroll={false}>
      <div className="contacts-filter">
        <Input placeholder="Filter contacts…" aria-label="Filter contacts" value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      <div ref={list} className="contact-list" role="listbox" aria-label="Contacts" tabIndex={0} onKeyDown={onKeyDown}>
        {rows.map((row, i) =>
          row.kind === 'letter' ? (
            <div key={row.key} className="section-label contact-letter" data-row={i}>
              {row.letter}
            </div>
          ) : (
            <div
              key={row.key}
              role="option"
              aria-selected={selected?.id === row.contact.id && selected.accountId === row.contact.accountId}
              className="contact-row"
              data-row={i}
              data-cursor={i === cursor}
              onClick={() => {
                setCursor(i);
                setSelected(row.contact);
              }}
            >
              <span className="contact-name">{row.contact.displayName || row.contact.emails[0] || '—'}</span>
              <span className="contact-email">{row.contact.emails[0] ?? ''}</span>
            </div>
          ),
        )}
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
      <SplitView size={width} onSizeChange={setWidth} min={PANE.min} max={PANE.max} defaultSize={PANE.initial} label="Resize contacts panes">
        {left}
        {right}
      </SplitView>
    </div>
  );
}
