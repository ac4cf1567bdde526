// Where the keyboard focus goes when what held it goes away. An overlay
// (palette, shortcut overlay, dialog, popover, menu) gives the focus back to
// what had it when the overlay opened; when that has gone too (the palette
// opened another view, the picker's button left with the selection), the
// current view's own list or field takes it, so keys work at once without a
// click. Focus someone else has taken meanwhile (a composer that opened)
// is left alone.
import { useRef, useState } from 'react';

/** The attribute that marks the element a view wants the focus on. */
export const FOCUS_HOME = 'data-focus-home';

/** Focuses the current view's list or field; false when the view has none. */
export function focusHome(): boolean {
  const home = document.querySelector<HTMLElement>(`[${FOCUS_HOME}]`);
  if (!home) return false;
  home.focus({ preventScroll: true });
  return true;
}

/** Nothing in particular has the focus: the page itself holds it. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

/** After something that held the focus went away: the view's home, unless the focus has found a place. */
export function recoverFocus(): void {
  if (focusIsLost()) focusHome();
}

/**
 * For a menu's close-focus event: the menu gives the focus to its trigger
 * itself; when the trigger is gone or cannot take it (a list row), the view's
 * home takes it once the menu is down.
 */
export function recoverFocusSoon(): void {
  setTimeout(recoverFocus, 0);
}

export interface FocusReturn {
  /** Remembers what has the focus now, before the overlay takes it. */
  remember(): void;
  /** For the overlay's open-focus event: remembers, unless already done. */
  onOpenAutoFocus(): void;
  /** For the overlay's close-focus event: gives the focus back, or home. */
  onCloseAutoFocus(event: Event): void;
}

/** One overlay's memory of where the focus was; the handlers go on a Radix content element. */
export function focusReturn(): FocusReturn {
  let before: HTMLElement | null = null;
  let remembered = false;
  const remember = () => {
    const active = document.activeElement;
    before = active instanceof HTMLElement && active !== document.body ? active : null;
    remembered = true;
  };
  return {
    remember,
    onOpenAutoFocus() {
      if (!remembered) remember();
    },
    onCloseAutoFocus(event) {
      event.preventDefault();
      const target = before;
      before = null;
      remembered = false;
      if (!focusIsLost()) return;
      if (target?.isConnected) target.focus({ preventScroll: true });
      else focusHome();
    },
  };
}

/**
 * The focus return of an overlay whose open state its owner holds. What had
 * the focus is read while the overlay is about to open, before any field in it
 * takes the focus on its own.
 */
export function useFocusReturn(open: boolean | undefined): FocusReturn {
  const [memory] = useState(focusReturn);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) memory.remember();
  wasOpen.current = Boolean(open);
  return memory;
}
