// Reading key presses and writing key hints.

export function isMac(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): boolean {
  return /Mac|iPhone|iPad/.test(platform);
}

type KeyEventLike = Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey'> & {
  code?: string;
  target?: EventTarget | null;
};

/** Cmd held on macOS, Ctrl elsewhere. */
export function isCmd(event: KeyEventLike, mac = isMac()): boolean {
  return mac ? event.metaKey : event.ctrlKey;
}

export function isEditableTarget(event: { target?: EventTarget | null }): boolean {
  const el = event.target as HTMLElement | null | undefined;
  if (!el || typeof el !== 'object') return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

const CONTROL_ROLES = new Set([
  'button',
  'link',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'checkbox',
  'radio',
  'switch',
  'tab',
  'treeitem',
]);

/**
 * The target is a control that Enter or Space presses by itself: a button, a
 * link, a menu item, a check box, a summary or anything with such a role. A
 * list that holds the focus (its rows are options named by
 * aria-activedescendant) is not one: its Enter is the list's.
 */
export function isControlTarget(event: { target?: EventTarget | null }): boolean {
  const el = event.target as HTMLElement | null | undefined;
  if (!el || typeof el !== 'object' || typeof el.getAttribute !== 'function') return false;
  const role = el.getAttribute('role');
  if (role !== null) return CONTROL_ROLES.has(role);
  const tag = el.tagName;
  if (tag === 'BUTTON' || tag === 'SUMMARY') return true;
  if (tag === 'A') return el.hasAttribute('href');
  return false;
}

/**
 * With the command modifier and Shift held, a punctuation or digit key is
 * read by its position (as on a US layout): Shift turns "\" into "|" there,
 * so "mod+shift+\" could otherwise never be pressed.
 */
const KEY_BY_CODE: Record<string, string> = {
  Backslash: '\\',
  IntlBackslash: '\\',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Minus: '-',
  Equal: '=',
  Backquote: '`',
  ...Object.fromEntries(Array.from({ length: 10 }, (_, d) => [`Digit${d}`, String(d)])),
};

const LETTER = /^\p{L}$/u;

/** The press as registry key text: "mod+shift+a", "?", "space", "arrowdown". */
export function eventToKeys(event: KeyEventLike, mac = isMac()): string {
  const parts: string[] = [];
  const cmd = isCmd(event, mac);
  if (cmd) parts.push('mod');
  let key = event.key === ' ' ? 'space' : event.key.toLowerCase();
  const named = event.key.length > 1;
  const printable = !named && !LETTER.test(event.key);
  if (cmd && event.shiftKey && printable && event.code && KEY_BY_CODE[event.code]) {
    key = KEY_BY_CODE[event.code]!;
    parts.push('shift');
  } else if (event.shiftKey && (named || LETTER.test(event.key))) {
    // A shifted printable character ("#", "?") already arrives shifted.
    parts.push('shift');
  }
  if (event.altKey) parts.push('alt');
  parts.push(key);
  return parts.join('+');
}

function formatCombo(combo: string, mac: boolean): string {
  const names = combo.split('+').map((part) => {
    switch (part) {
      case 'mod':
        return mac ? '⌘' : 'Ctrl';
      case 'shift':
        return mac ? '⇧' : 'Shift';
      case 'alt':
        return mac ? '⌥' : 'Alt';
      case 'enter':
        return '↵';
      default:
        return part.length === 1 ? part.toUpperCase() : part;
    }
  });
  return names.join(mac ? '' : '+');
}

/** "Ctrl+K", "⌘K", "G I", "Ctrl+Shift+A". */
export function formatKeys(keys: string, mac = isMac()): string {
  return keys
    .split(' ')
    .map((part) => formatCombo(part, mac))
    .join(' ');
}
