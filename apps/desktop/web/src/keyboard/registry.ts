// The key registry: every binding named once. Hints in tooltips, menus, the
// palette, the shortcut overlay and settings are all rendered from it, so a
// hint cannot differ from what the key does.

export type KeyContext = 'global' | 'list' | 'reading' | 'composer' | 'calendar' | 'contacts';

export interface KeyBinding {
  id: string;
  /** "mod+k", "shift+a", "g i" (a sequence), "?" … */
  keys: string;
  context: KeyContext;
  description: string;
}

/** In the order of the shortcut overlay's rows. */
export const KEY_BINDINGS = [
  { id: 'palette.open', keys: 'mod+k', context: 'global', description: 'Command palette' },
  { id: 'compose.new', keys: 'c', context: 'global', description: 'Compose' },
  { id: 'search.focus', keys: '/', context: 'global', description: 'Search' },
  { id: 'goto.mail', keys: 'mod+1', context: 'global', description: 'Mail' },
  { id: 'goto.calendar.mod', keys: 'mod+2', context: 'global', description: 'Calendar' },
  { id: 'goto.contacts.mod', keys: 'mod+3', context: 'global', description: 'Contacts' },
  { id: 'sidebar.toggle', keys: 'mod+\\', context: 'global', description: 'Toggle sidebar' },
  { id: 'layout.cycle', keys: 'mod+shift+\\', context: 'global', description: 'Cycle layout' },
  { id: 'settings.open', keys: 'mod+,', context: 'global', description: 'Settings' },
  { id: 'help.shortcuts', keys: '?', context: 'global', description: 'Keyboard shortcuts' },
  { id: 'action.undo', keys: 'z', context: 'global', description: 'Undo last action' },
  { id: 'goto.inbox', keys: 'g i', context: 'global', description: 'Go to Inbox' },
  { id: 'goto.drafts', keys: 'g d', context: 'global', description: 'Go to Drafts' },
  { id: 'goto.sent', keys: 'g t', context: 'global', description: 'Go to Sent' },
  { id: 'goto.archive', keys: 'g a', context: 'global', description: 'Go to Archive' },
  { id: 'goto.trash', keys: 'g x', context: 'global', description: 'Go to Trash' },
  { id: 'goto.outbox', keys: 'g o', context: 'global', description: 'Go to Outbox' },
  { id: 'goto.calendar', keys: 'g c', context: 'global', description: 'Go to Calendar' },
  { id: 'goto.contacts', keys: 'g p', context: 'global', description: 'Go to Contacts' },
  { id: 'goto.settings', keys: 'g ,', context: 'global', description: 'Go to Settings' },
  { id: 'list.down', keys: 'j', context: 'list', description: 'Next thread' },
  { id: 'list.up', keys: 'k', context: 'list', description: 'Previous thread' },
  { id: 'list.open', keys: 'enter', context: 'list', description: 'Open thread' },
  { id: 'list.select', keys: 'x', context: 'list', description: 'Select' },
  { id: 'list.archive', keys: 'e', context: 'list', description: 'Archive' },
  { id: 'list.trash', keys: '#', context: 'list', description: 'Delete' },
  { id: 'list.toggleRead', keys: 'u', context: 'list', description: 'Read/unread' },
  { id: 'list.flag', keys: 's', context: 'list', description: 'Flag' },
  { id: 'list.spam', keys: '!', context: 'list', description: 'Mark as spam' },
  { id: 'list.move', keys: 'm', context: 'list', description: 'Move to…' },
  { id: 'list.selectAll', keys: 'mod+a', context: 'list', description: 'Select all' },
  // Where a thread is open: they answer the thread the reading pane shows.
  { id: 'reading.reply', keys: 'r', context: 'reading', description: 'Reply' },
  { id: 'reading.replyAll', keys: 'a', context: 'reading', description: 'Reply all' },
  { id: 'reading.forward', keys: 'f', context: 'reading', description: 'Forward' },
  { id: 'reading.nextMessage', keys: 'n', context: 'reading', description: 'Next message' },
  { id: 'reading.prevMessage', keys: 'p', context: 'reading', description: 'Previous message' },
  { id: 'composer.send', keys: 'mod+enter', context: 'composer', description: 'Send' },
  { id: 'composer.attach', keys: 'mod+shift+a', context: 'composer', description: 'Attach files' },
  { id: 'calendar.month', keys: 'm', context: 'calendar', description: 'Month view' },
  { id: 'calendar.week', keys: 'w', context: 'calendar', description: 'Week view' },
  { id: 'calendar.agenda', keys: 'a', context: 'calendar', description: 'Agenda view' },
  { id: 'calendar.today', keys: 't', context: 'calendar', description: 'Today' },
] as const satisfies readonly KeyBinding[];

export type BindingId = (typeof KEY_BINDINGS)[number]['id'];

const BY_ID = new Map<string, KeyBinding>(KEY_BINDINGS.map((b) => [b.id, b]));

/** Several bindings share keys ("m" is list.move and calendar.month). Built once. */
const BY_KEYS = new Map<string, KeyBinding[]>();
for (const b of KEY_BINDINGS) {
  const list = BY_KEYS.get(b.keys);
  if (list) list.push(b);
  else BY_KEYS.set(b.keys, [b]);
}

export function binding(id: string): KeyBinding {
  const found = BY_ID.get(id);
  if (!found) throw new Error(`unknown key binding id: ${id}`);
  return found;
}

export function bindingsForKeys(keys: string): readonly KeyBinding[] {
  return BY_KEYS.get(keys) ?? [];
}
