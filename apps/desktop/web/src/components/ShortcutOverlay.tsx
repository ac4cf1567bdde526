// The shortcut overlay (?): every binding of the registry, grouped by
// context, with a filter over descriptions and keys.
import { useState } from 'react';
import { KEY_BINDINGS, type KeyContext } from '../keyboard/registry';
import { useEscape, useKeys } from '../keyboard/useKeys';
import { formatKeys } from '../keyboard/utils';
import { Dialog } from './Dialog';
import { Input } from './controls';
import { Kbd } from './Kbd';

export const OVERLAY_DEPTH = 90;

const GROUPS: ReadonlyArray<[KeyContext, string]> = [
  ['global', 'Global'],
  ['list', 'Thread list'],
  ['reading', 'Reading'],
  ['composer', 'Composer'],
  ['calendar', 'Calendar'],
  ['contacts', 'Contacts'],
];

export function shortcutGroups(filter: string): Array<{ label: string; bindings: (typeof KEY_BINDINGS)[number][] }> {
  const f = filter.trim().toLowerCase();
  const keep = (b: (typeof KEY_BINDINGS)[number]) =>
    !f || [b.description, b.keys, formatKeys(b.keys)].some((text) => text.toLowerCase().includes(f));
  return GROUPS.map(([context, label]) => ({
    label,
    bindings: KEY_BINDINGS.filter((b) => b.context === context && keep(b)),
  })).filter((g) => g.bindings.length > 0);
}

export function ShortcutOverlay() {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const close = () => {
    setOpen(false);
    setFilter('');
  };
  useKeys({ 'help.shortcuts': () => (open ? close() : setOpen(true)) });
  useEscape(close, OVERLAY_DEPTH, open);
  // Closed, the overlay draws nothing: its rows are built only while it is open.
  const groups = open ? shortcutGroups(filter) : [];
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => (next ? setOpen(true) : close())}
      title="Keyboard shortcuts"
      width={560}
      keys={['help.shortcuts']}
    >
      {open ? (
        <>
          <Input
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            placeholder="Filter shortcuts…"
            aria-label="Filter shortcuts"
            autoFocus
          />
          {/* A tab stop, so a long list scrolls from the keyboard too. */}
          <div className="shortcut-groups" tabIndex={0} role="region" aria-label="Shortcuts">
            {groups.length === 0 ? <p className="shortcut-empty">No matching shortcuts</p> : null}
            {groups.map((g) => (
              <section key={g.label} className="shortcut-group" aria-label={g.label}>
                <h3 className="section-label">{g.label}</h3>
                <ul>
                  {g.bindings.map((b) => (
                    <li key={b.id} className="shortcut-row">
                      <span>{b.description}</span>
                      <Kbd binding={b.id} />
                    </li>
                  ))}
                </ul>
              </section>
            ))}
          </div>
        </>
      ) : null}
    </Dialog>
  );
}
