// How the main area lays out the mail and search views for the room it has.

/** Narrower than this, the reading pane's header and text no longer fit beside the list. */
export const READING_MIN_WIDTH = 380;
/** From this main-area width on, the list grows with the room there is… */
export const LIST_GROWTH_FROM = 1040;
/** …up to this many times its set width. */
export const LIST_GROWTH_MAX = 1.6;

export interface MainLayout {
  /** One pane at a time: the list, or the reading area in its place. */
  twoPane: boolean;
  /** How many times its set width the list is drawn. */
  listScale: number;
}

/**
 * The layout for a main area `width` pixels wide (0 when not measured), the
 * list's set width and the chosen layout. Below the list plus the reading
 * pane's least width, three panes fall back to two.
 */
export function mainLayout(width: number, threadListWidth: number, chosen: 'three-pane' | 'two-pane'): MainLayout {
  const narrow = width > 0 && width < threadListWidth + 1 + READING_MIN_WIDTH;
  const listScale = width > LIST_GROWTH_FROM ? Math.min(LIST_GROWTH_MAX, width / LIST_GROWTH_FROM) : 1;
  return { twoPane: chosen === 'two-pane' || narrow, listScale };
}
