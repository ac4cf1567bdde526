import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createKeyDispatcher, type KeyDispatcher, type KeyHandlers } from '../../src/keyboard/dispatcher';
import { binding, KEY_BINDINGS, type KeyContext } from '../../src/keyboard/registry';
import { createSequenceTracker } from '../../src/keyboard/sequences';
import { eventToKeys, formatKeys, isEditableTarget, isMac } from '../../src/keyboard/utils';

describe('the registry', () => {
  it('names every binding once', () => {
    const ids = KEY_BINDINGS.map((b) => b.id);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('refuses an id it does not know', () => {
    expect(binding('list.down').keys).toBe('j');
    expect(() => binding('list.dwon')).toThrow('unknown key binding id: list.dwon');
  });
});

describe('key hints', () => {
  it.each([
    ['mod+k', false, 'Ctrl+K'],
    ['mod+k', true, '⌘K'],
    ['g i', false, 'G I'],
    ['mod+shift+a', false, 'Ctrl+Shift+A'],
    ['mod+shift+a', true, '⌘⇧A'],
    ['mod+enter', false, 'Ctrl+↵'],
    ['alt+x', true, '⌥X'],
    ['mod+\\', false, 'Ctrl+\\'],
    ['g ,', false, 'G ,'],
    ['arrowdown', false, 'arrowdown'],
    ['?', true, '?'],
  ])('%s (mac %s) → %s', (keys, mac, expected) => {
    expect(formatKeys(keys, mac)).toBe(expected);
  });

  it('knows a Mac by its platform name', () => {
    expect([isMac('MacIntel'), isMac('iPhone'), isMac('iPad'), isMac('Linux x86_64'), isMac('Win32')]).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
  });
});

const press = (key: string, mods: Partial<KeyboardEventInit> = {}) =>
  new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });

describe('reading a press', () => {
  it.each<[string, KeyboardEventInit, boolean, string]>([
    ['a letter', { key: 'j' }, false, 'j'],
    ['a shifted letter', { key: 'A', shiftKey: true }, false, 'shift+a'],
    ['a shifted printable character arrives shifted', { key: '#', shiftKey: true }, false, '#'],
    ['the question mark', { key: '?', shiftKey: true }, false, '?'],
    ['Ctrl is mod elsewhere', { key: 'k', ctrlKey: true }, false, 'mod+k'],
    ['Cmd is mod on a Mac', { key: 'k', metaKey: true }, true, 'mod+k'],
    ['Ctrl is not mod on a Mac', { key: 'k', ctrlKey: true }, true, 'k'],
    ['a named key', { key: 'Enter', ctrlKey: true }, false, 'mod+enter'],
    ['a shifted named key', { key: 'ArrowDown', shiftKey: true }, false, 'shift+arrowdown'],
    ['the space bar', { key: ' ' }, false, 'space'],
    ['alt', { key: 'x', altKey: true }, false, 'alt+x'],
    [
      'mod+shift with the backslash key, which Shift turns into a bar',
      { key: '|', code: 'Backslash', ctrlKey: true, shiftKey: true },
      false,
      'mod+shift+\\',
    ],
    ['mod+shift with a digit key', { key: '!', code: 'Digit1', ctrlKey: true, shiftKey: true }, false, 'mod+shift+1'],
    ['mod with the comma key', { key: ',', code: 'Comma', ctrlKey: true }, false, 'mod+,'],
  ])('%s', (_name, init, mac, expected) => {
    expect(eventToKeys(press(init.key!, init), mac)).toBe(expected);
  });

  it('knows text fields', () => {
    const field = (tag: string) => ({ target: document.createElement(tag) });
    const editable = document.createElement('div');
    editable.contentEditable = 'true';
    Object.defineProperty(editable, 'isContentEditable', { value: true });
    expect(
      [field('input'), field('textarea'), field('select'), { target: editable }, field('button'), { target: null }].map(isEditableTarget),
    ).toEqual([true, true, true, true, false, false]);
  });
});

describe('the sequence tracker', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function tracker() {
    const pending: Array<string | null> = [];
    const matches: string[] = [];
    const t = createSequenceTracker({ onPending: (p) => pending.push(p), onMatch: (m) => matches.push(m) });
    return { t, pending, matches };
  }

  it('"g" then a character within a second completes the sequence', () => {
    const { t, pending, matches } = tracker();
    expect(t.feed('g')).toBe(true);
    vi.advanceTimersByTime(900);
    expect(t.feed('i')).toBe(true);
    expect(matches).toEqual(['g i']);
    expect(pending).toEqual(['g', null]);
  });

  it('clears itself after a second of nothing', () => {
    const { t, pending } = tracker();
    t.feed('g');
    vi.advanceTimersByTime(1000);
    expect(t.isPending()).toBe(false);
    expect(pending).toEqual(['g', null]);
    expect(t.feed('i')).toBe(false);
  });

  it('a second "g" restarts the window', () => {
    const { t, matches } = tracker();
    t.feed('g');
    vi.advanceTimersByTime(800);
    t.feed('g');
    vi.advanceTimersByTime(800);
    t.feed('i');
    expect(matches).toEqual(['g i']);
  });

  it.each([
    ['escape cancels and is consumed', 'escape', true],
    ['a combination cancels and is not consumed', 'mod+k', false],
    ['a named key cancels and is not consumed', 'enter', false],
  ])('%s', (_name, key, consumed) => {
    const { t, matches } = tracker();
    t.feed('g');
    expect(t.feed(key)).toBe(consumed);
    expect(t.isPending()).toBe(false);
    expect(matches).toEqual([]);
  });

  it('other keys while idle pass through', () => {
    const { t } = tracker();
    expect(t.feed('j')).toBe(false);
  });
});

describe('the dispatcher', () => {
  let d: KeyDispatcher;
  let pending: Array<string | null>;
  const cleanups: Array<() => void> = [];

  beforeEach(() => {
    vi.useFakeTimers();
    pending = [];
    d = createKeyDispatcher(window, { onPending: (p) => pending.push(p), mac: false });
  });
  afterEach(() => {
    for (const c of cleanups.splice(0)) c();
    document.body.innerHTML = '';
    vi.useRealTimers();
  });

  const mount = (handlers: KeyHandlers, context: KeyContext = 'global') => {
    const off = d.mountHandlers({ context, handlers: { current: handlers } });
    cleanups.push(off);
    return off;
  };
  const layer = (depth: number, handler: () => void) => {
    const off = d.addEscLayer(depth, { current: handler });
    cleanups.push(off);
    return off;
  };
  const fire = (key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) => {
    const e = press(key, init);
    target.dispatchEvent(e);
    return e;
  };

  it('listens only while something is mounted', () => {
    expect(d.isListening()).toBe(false);
    const off = mount({ 'compose.new': vi.fn() });
    const offLayer = layer(0, vi.fn());
    off();
    expect(d.isListening()).toBe(true);
    offLayer();
    expect(d.isListening()).toBe(false);
  });

  it('refuses a misspelt id when mounting', () => {
    expect(() => mount({ 'compose.nwe': vi.fn() } as KeyHandlers)).toThrow('unknown key binding id: compose.nwe');
  });

  it('runs the handler of the map mounted last, honouring contexts', () => {
    const calls: string[] = [];
    mount({ 'list.move': () => calls.push('list') }, 'list');
    mount({ 'calendar.month': () => calls.push('calendar') }, 'calendar');
    const e = fire('m');
    expect(calls).toEqual(['calendar']);
    expect(e.defaultPrevented).toBe(true);
    // A list-context binding never runs from a calendar map, even if it has a handler for it.
    mount({ 'list.down': () => calls.push('wrong') }, 'calendar');
    expect(fire('j').defaultPrevented).toBe(false);
    expect(calls).toEqual(['calendar']);
  });

  it('while a cover is up (composer, dialog, menu), only its own keys and Esc act, wherever the focus is', () => {
    const calls: string[] = [];
    mount({ 'list.select': () => calls.push('select'), 'list.archive': () => calls.push('archive') }, 'list');
    mount({ 'reading.nextMessage': () => calls.push('next') }, 'reading');
    mount({
      'action.undo': () => calls.push('undo'),
      'compose.new': () => calls.push('compose'),
      'goto.settings': () => calls.push('settings'),
      'goto.archive': () => calls.push('archive box'),
      'settings.open': () => calls.push('settings'),
      'palette.open': () => calls.push('palette'),
    });
    mount({ 'composer.attach': () => calls.push('attach') }, 'composer');
    const esc = layer(1, () => calls.push('esc'));
    const button = document.body.appendChild(document.createElement('button'));
    const release = d.cover(['composer.attach']);
    const second = d.cover();
    expect(d.isCovered()).toBe(true);
    for (const key of ['x', 'e', 'n', 'z', 'c']) {
      expect(fire(key).defaultPrevented).toBe(false);
      expect(fire(key, {}, button).defaultPrevented).toBe(false);
    }
    fire(',', { ctrlKey: true }, button);
    // No "g" sequence starts: "g ," and "g a" are two plain keys.
    for (const key of ['g', ',', 'g', 'a']) fire(key, {}, button);
    expect(pending).toEqual([]);
    // The newest cover decides: the composer's own key waits under a dialog over it.
    fire('a', { ctrlKey: true, shiftKey: true }, button);
    expect(calls).toEqual([]);
    // The palette only offers; Esc closes the top layer.
    fire('k', { ctrlKey: true }, button);
    fire('Escape', {}, button);
    expect(calls).toEqual(['palette', 'esc']);
    // Covers overlap: a release counts once, and the keys come back when the last one goes.
    second();
    second();
    expect(d.isCovered()).toBe(true);
    fire('a', { ctrlKey: true, shiftKey: true }, button);
    fire('z', {}, button);
    fire('x');
    expect(calls).toEqual(['palette', 'esc', 'attach']);
    release();
    expect(d.isCovered()).toBe(false);
    fire('x');
    fire('e');
    fire('z');
    expect(calls).toEqual(['palette', 'esc', 'attach', 'select', 'archive', 'undo']);
    esc();
  });

  it('holds no list key for a view still loading while a cover is up', () => {
    const release = d.cover();
    const releaseHold = d.holdFor('list');
    const e = fire('e');
    expect(e.defaultPrevented).toBe(false);
    const archive = vi.fn();
    release();
    mount({ 'list.archive': archive }, 'list');
    expect(archive).not.toHaveBeenCalled();
    releaseHold();
  });

  it('leaves a press that something nearer already handled, and lone modifiers', () => {
    const compose = vi.fn();
    mount({ 'compose.new': compose });
    const handled = press('c');
    handled.preventDefault();
    document.body.dispatchEvent(handled);
    fire('Shift', { shiftKey: true });
    expect(compose).not.toHaveBeenCalled();
  });

  it('single keys never fire in a text field; mod bindings do', () => {
    const input = document.body.appendChild(document.createElement('input'));
    const compose = vi.fn();
    const palette = vi.fn();
    mount({ 'compose.new': compose, 'palette.open': palette });
    expect(fire('c', {}, input).defaultPrevented).toBe(false);
    fire('g', {}, input);
    expect(pending).toEqual([]);
    fire('k', { ctrlKey: true }, input);
    expect(compose).not.toHaveBeenCalled();
    expect(palette).toHaveBeenCalledTimes(1);
  });

  it('Enter and Space press the focused control; on the list Enter opens the thread', () => {
    const open = vi.fn();
    mount({ 'list.open': open }, 'list');
    const make = (html: string) => {
      const host = document.body.appendChild(document.createElement('div'));
      host.innerHTML = html;
      return host.firstElementChild!;
    };
    const controls = [
      make('<button type="button">Compose</button>'),
      make('<a href="#inbox">Inbox</a>'),
      make('<div role="menuitem" tabindex="-1">Archive</div>'),
      make('<div role="checkbox" tabindex="0" aria-checked="false"></div>'),
      make('<span role="switch" tabindex="0"></span>'),
      make('<details><summary>More</summary></details>').firstElementChild!,
    ];
    for (const control of controls) {
      for (const key of ['Enter', ' ']) expect(fire(key, {}, control).defaultPrevented).toBe(false);
    }
    expect(open).not.toHaveBeenCalled();
    const list = make('<div role="listbox" tabindex="0" aria-label="Inbox threads"></div>');
    expect(fire('Enter', {}, list).defaultPrevented).toBe(true);
    // A link without an address is no control.
    fire('Enter', {}, make('<a>plain</a>'));
    expect(open).toHaveBeenCalledTimes(2);
  });

  it('"g" then "i" goes to the inbox and shows "g" while pending', () => {
    const inbox = vi.fn();
    mount({ 'goto.inbox': inbox });
    fire('g');
    expect(pending).toEqual(['g']);
    fire('i');
    expect(inbox).toHaveBeenCalledTimes(1);
    expect(pending).toEqual(['g', null]);
  });

  it('"g" then "z" is consumed and does nothing', () => {
    const undo = vi.fn();
    mount({ 'action.undo': undo, 'goto.inbox': vi.fn() });
    fire('g');
    expect(fire('z').defaultPrevented).toBe(true);
    expect(undo).not.toHaveBeenCalled();
  });

  it('"g" then mod+k cancels the sequence and opens the palette', () => {
    const palette = vi.fn();
    const inbox = vi.fn();
    mount({ 'palette.open': palette, 'goto.inbox': inbox });
    fire('g');
    fire('k', { ctrlKey: true });
    fire('i');
    expect(palette).toHaveBeenCalledTimes(1);
    expect(inbox).not.toHaveBeenCalled();
  });

  it('"g" then Escape only cancels the sequence; no Esc layer runs', () => {
    const closeThread = vi.fn();
    mount({ 'goto.inbox': vi.fn() });
    layer(0, closeThread);
    fire('g');
    expect(fire('Escape').defaultPrevented).toBe(true);
    expect(closeThread).not.toHaveBeenCalled();
    fire('Escape');
    expect(closeThread).toHaveBeenCalledTimes(1);
  });

  it('Esc pops exactly one layer: the deepest, and among equals the latest', () => {
    const calls: string[] = [];
    layer(0, () => calls.push('shell'));
    const offPalette = layer(100, () => calls.push('palette'));
    layer(90, () => calls.push('overlay'));
    layer(90, () => calls.push('overlay-2'));
    fire('Escape');
    offPalette();
    fire('Escape');
    expect(calls).toEqual(['palette', 'overlay-2']);
  });

  it('Escape never reaches a binding, and with no layer is left alone', () => {
    mount({ 'compose.new': vi.fn() });
    expect(fire('Escape').defaultPrevented).toBe(false);
  });

  it('uses the latest handlers given', () => {
    const handlers: { current: KeyHandlers } = { current: {} };
    cleanups.push(d.mountHandlers({ context: 'global', handlers }));
    const later = vi.fn();
    handlers.current = { 'compose.new': later };
    fire('c');
    expect(later).toHaveBeenCalled();
  });

  describe('while a view is on its way', () => {
    const hold = (context: KeyContext) => {
      const release = d.holdFor(context);
      cleanups.push(release);
      return release;
    };

    it('gives the presses meant for it to the view, in order, once it mounts', () => {
      const calls: string[] = [];
      mount({ 'goto.calendar': () => calls.push('goto'), 'compose.new': () => calls.push('compose') });
      hold('calendar');
      fire('g');
      fire('c');
      // "w" and "t" are the calendar's; "c" is taken at once; "j" is nobody's here and goes on.
      expect([fire('w'), fire('c'), fire('j'), fire('t')].map((e) => e.defaultPrevented)).toEqual([true, true, false, true]);
      expect(calls).toEqual(['goto', 'compose']);
      mount({ 'calendar.week': () => calls.push('week'), 'calendar.today': () => calls.push('today') }, 'calendar');
      expect(calls).toEqual(['goto', 'compose', 'week', 'today']);
      // Given once: a later mount of the same context gets nothing again.
      mount({ 'calendar.week': () => calls.push('again') }, 'calendar');
      expect(calls).toHaveLength(4);
    });

    it('the view that replaces its placeholder in the same pass still gets them', async () => {
      const week = vi.fn();
      const release = hold('calendar');
      fire('w');
      release();
      mount({ 'calendar.week': week }, 'calendar');
      expect(week).toHaveBeenCalledTimes(1);
      await Promise.resolve();
      expect(d.isListening()).toBe(true);
    });

    it('drops them when the placeholder goes without the view (the user went elsewhere)', async () => {
      const week = vi.fn();
      const release = hold('calendar');
      fire('w');
      release();
      await Promise.resolve();
      expect(d.isListening()).toBe(false);
      mount({ 'calendar.week': week }, 'calendar');
      expect(week).not.toHaveBeenCalled();
      expect(fire('w').defaultPrevented).toBe(true);
      expect(week).toHaveBeenCalledTimes(1);
    });
  });

  it('removing the last handler cancels a pending sequence', () => {
    const off = mount({ 'goto.inbox': vi.fn() });
    fire('g');
    off();
    expect(pending).toEqual(['g', null]);
  });
});
