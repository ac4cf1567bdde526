// Whether the test host served this page: it writes its per-run token into
// the page as <meta name="vantle-test-host" content="…">. Part of the main
// script; the HTTP transport itself is loaded on demand.

/** The name of the element through which the test host hands the page its token. */
export const TEST_HOST_META = 'vantle-test-host';

/** The token of the test host that served this page, or null when none did. */
export function testHostToken(doc: unknown = globalThis.document): string | null {
  const el = (doc as Document | undefined)?.querySelector?.(`meta[name="${TEST_HOST_META}"]`);
  const token = el?.getAttribute('content');
  return token ? token : null;
}
