// The page's own pass over a mail body before it is shown: the core has
// sanitised it already, but the page does not rely on that. Scripts, event
// handlers, frames and foreign markup go; only safe URL schemes stay; every
// link opens in a new window without referrer, but a link to a place in the
// message itself, which stays in the frame: it is written as
// "about:srcdoc#name", the frame document's own address, since "#name" would
// resolve against the page's address and load the page into the frame. The
// page follows it where it can listen to the frame (the web view does not
// run a listener on a frame without scripts; there the frame's own fragment
// navigation does the same). The frame document carries a
// policy of its own that refuses every load but inline images, on top of the
// page's policy, which the frame inherits.
import DOMPurify from 'dompurify';

/** Popups so that links open outside; same origin so the page can measure the content. Never scripts. */
export const MAIL_FRAME_SANDBOX = 'allow-popups allow-same-origin';

export const MAIL_FRAME_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'";

type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;

function mailPurifier(): Purifier {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A' || node.tagName === 'AREA') {
      const place = fragmentOf(node);
      if (place !== null) {
        node.setAttribute('href', `${FRAME_ADDRESS}#${place}`);
        node.removeAttribute('target');
      } else {
        node.setAttribute('target', '_blank');
      }
      node.setAttribute('rel', 'noreferrer noopener');
    }
  });
  purifier = p;
  return p;
}

/** The standard HTML profile: data attributes (and so `data-vantle-blocked-src`) are kept. */
export function sanitizeMailHtml(html: string): string {
  return mailPurifier().sanitize(html, { USE_PROFILES: { html: true }, ALLOW_DATA_ATTR: true });
}

/** The address of the frame's document, against which a place in it is named. */
const FRAME_ADDRESS = 'about:srcdoc';

/** The name a link to a place in the message points at ("#name" or "about:srcdoc#name"), else null. */
function fragmentOf(node: Element): string | null {
  const href = node.getAttribute('href')?.trim() ?? '';
  const rest = href.startsWith('#') ? href : href.startsWith(`${FRAME_ADDRESS}#`) ? href.slice(FRAME_ADDRESS.length) : null;
  return rest !== null && rest.length > 1 ? rest.slice(1) : null;
}

/**
 * A click in the frame on a link to "#name" scrolls the element of that id
 * (or the link of that name) into view and goes nowhere; other clicks are
 * left alone. The listener is the page's: the frame runs no script.
 */
export function followFragmentLink(event: MouseEvent): void {
  const start = event.target as Element | null;
  const link = typeof start?.closest === 'function' ? start.closest('a[href]') : null;
  const raw = link ? fragmentOf(link) : null;
  if (!link || raw === null) return;
  event.preventDefault();
  let name = raw;
  try {
    name = decodeURIComponent(raw);
  } catch {
    // Not percent-encoded text: the name as written.
  }
  const doc = link.ownerDocument;
  const target = (name && doc.getElementById(name)) || [...doc.getElementsByName(name)].find((e) => e.tagName === 'A');
  target?.scrollIntoView({ block: 'start' });
}

/** Only a colour may reach the frame's style sheet. */
function safeColour(value: string): string {
  const v = value.trim();
  return /^#[0-9a-f]{3,8}$/i.test(v) || /^[a-z]+$/i.test(v) ? v : 'LinkText';
}

function accentColour(): string {
  if (typeof window === 'undefined') return 'LinkText';
  return getComputedStyle(document.documentElement).getPropertyValue('--accent');
}

export function buildSrcDoc(html: string, accent: string = accentColour()): string {
  return [
    // No DNS look-ups of link hosts either: nothing leaves the machine until a link is followed.
    '<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="x-dns-prefetch-control" content="off">',
    `<meta http-equiv="Content-Security-Policy" content="${MAIL_FRAME_POLICY}">`,
    '<style>',
    ':root { color-scheme: light; }',
    'body { margin: 12px 16px; background: Canvas; color: CanvasText;',
    "  font-family: -apple-system, 'Segoe UI', Roboto, sans-serif; font-size: 14px; line-height: 1.6; }",
    'img { max-width: 100%; height: auto; }',
    'img[data-vantle-blocked-src] { min-width: 24px; min-height: 24px; outline: 1px dashed GrayText; }',
    `a { color: ${safeColour(accent)}; }`,
    'table { border-collapse: collapse; } td { padding: 2px 8px 2px 0; }',
    'blockquote { margin: 0 0 0 8px; padding-left: 12px; border-left: 2px solid GrayText; color: GrayText; }',
    'pre { white-space: pre-wrap; }',
    '</style></head><body>',
    sanitizeMailHtml(html),
    '</body></html>',
  ].join('\n');
}
