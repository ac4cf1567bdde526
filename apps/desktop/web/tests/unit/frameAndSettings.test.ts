// The mail frame's document, the agent-access snippets, the update logic and
// the stored behaviour preferences.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeEach, describe, expect, it } from 'vitest';
import { BUILD_VERSION, versionText } from '../../src/features/onboarding/OnboardingCard';
import type { AvailableUpdate, DesktopPlatform, DownloadEvent } from '../../src/backend/platform';
import type { McpStatus } from '../../src/backend/types';
import { buildSrcDoc, followFragmentLink, MAIL_FRAME_SANDBOX, sanitizeMailHtml } from '../../src/features/mail/ReadingPane/mailHtml';
import { agentSnippets, agentStatusLine, agentUrl, MASKED_TOKEN, parsePort } from '../../src/features/settings/agentSnippets';
import { accountSyncLine, updateStatusLine } from '../../src/features/settings/SettingsView';
import { unsentText } from '../../src/features/settings/SignOutDialog';
import { signInFailure, type SignInStep } from '../../src/features/accounts/signInError';
import { SETTINGS_DEFAULTS, useSettings } from '../../src/features/settings/settingsStore';
import { checkForUpdate, INITIAL_UPDATER, loadUpdateAvailability, useUpdater } from '../../src/stores/updater';

describe('the mail frame', () => {
  it.each([
    ['a script element', '<p>hi</p><script>alert(1)</script>', '<p>hi</p>'],
    ['an event handler', '<img src="data:image/gif;base64,R0lGOD" onerror="alert(1)">', '<img src="data:image/gif;base64,R0lGOD">'],
    ['a script link', '<a href="javascript:alert(1)">x</a>', '<a target="_blank" rel="noreferrer noopener">x</a>'],
    ['an entity-encoded script link', '<a href="jav&#x09;ascript:alert(1)">x</a>', '<a target="_blank" rel="noreferrer noopener">x</a>'],
    ['a frame and an object', '<iframe src="https://x.example"></iframe><object data="x"></object>b', 'b'],
    ['foreign markup', '<svg onload="alert(1)"><a href="javascript:alert(1)"><circle r="2"></circle></a></svg>ok', 'ok'],
    ['a refresh and a base', '<meta http-equiv="refresh" content="0;url=https://x.example"><base href="https://x.example/">ok', 'ok'],
    [
      'a link that may open outside',
      '<a href="https://x.example/a" target="_self">x</a>',
      '<a href="https://x.example/a" target="_blank" rel="noreferrer noopener">x</a>',
    ],
    [
      'a mailto link',
      '<a href="mailto:ada@x.example">m</a>',
      '<a href="mailto:ada@x.example" target="_blank" rel="noreferrer noopener">m</a>',
    ],
    [
      'a blocked image',
      '<img data-vantle-blocked-src="https://cdn.example/a.png" alt="A">',
      '<img data-vantle-blocked-src="https://cdn.example/a.png" alt="A">',
    ],
    [
      'a link to a place in the message, which opens no window',
      '<a href="#part-2" target="_blank">Part 2</a><h2 id="part-2">Part 2</h2>',
      '<a href="about:srcdoc#part-2" rel="noreferrer noopener">Part 2</a><h2 id="part-2">Part 2</h2>',
    ],
    [
      'a phone link',
      '<a href="tel:+46 70 123 45 67">call</a>',
      '<a href="tel:+46 70 123 45 67" target="_blank" rel="noreferrer noopener">call</a>',
    ],
    [
      'direction, language, isolation and overrides',
      '<p dir="rtl" lang="he"><bdi>א</bdi> <bdo dir="rtl">abc</bdo></p>',
      '<p dir="rtl" lang="he"><bdi>א</bdi> <bdo dir="rtl">abc</bdo></p>',
    ],
    [
      'edits and list numbers',
      '<del>$20</del> <ins>$15</ins> <s>a</s><strike>b</strike><ol start="3"><li value="7">x</li></ol>',
      '<del>$20</del> <ins>$15</ins> <s>a</s><strike>b</strike><ol start="3"><li value="7">x</li></ol>',
    ],
    [
      'the core’s placeholder of a blocked image',
      '<img src="vantle-blocked:1" data-vantle-blocked-src="https://cdn.example/a.png">',
      '<img data-vantle-blocked-src="https://cdn.example/a.png">',
    ],
  ])('removes or keeps %s', (_name, html, clean) => {
    expect(sanitizeMailHtml(html)).toBe(clean);
  });

  it('is a light document with a policy that loads nothing but inline images', () => {
    const doc = buildSrcDoc('<p>Hello</p>', '#c15f3c').split('\n');
    expect(doc[0]).toBe('<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="x-dns-prefetch-control" content="off">');
    expect(doc[1]).toBe(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'">`,
    );
    expect(doc).toContain(':root { color-scheme: light; }');
    expect(doc).toContain('img[data-vantle-blocked-src] { min-width: 24px; min-height: 24px; outline: 1px dashed GrayText; }');
    expect(doc).toContain('a { color: #c15f3c; }');
    expect(doc.slice(-3)).toEqual(['</style></head><body>', '<p>Hello</p>', '</body></html>']);
    expect(MAIL_FRAME_SANDBOX).toBe('allow-popups allow-same-origin');
    expect(MAIL_FRAME_SANDBOX).not.toContain('allow-scripts');
  });

  it('follows a link to a place in the message inside the frame, and no other link', () => {
    document.body.innerHTML = sanitizeMailHtml(
      '<a href="#part%202">Contents</a><a href="#end">End</a><a href="#nowhere">x</a><a href="https://x.example">out</a>' +
        '<h2 id="part 2">Part 2</h2><a name="end"></a>',
    );
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id || this.getAttribute('name') || this.tagName);
    };
    document.addEventListener('click', followFragmentLink);
    try {
      const click = (text: string) => {
        const link = [...document.querySelectorAll('a')].find((a) => a.textContent === text)!;
        const event = new MouseEvent('click', { bubbles: true, cancelable: true });
        link.dispatchEvent(event);
        return event.defaultPrevented;
      };
      expect([click('Contents'), click('End'), click('x'), click('out')]).toEqual([true, true, true, false]);
      expect(scrolled).toEqual(['part 2', 'end']);
    } finally {
      document.removeEventListener('click', followFragmentLink);
      document.body.innerHTML = '';
    }
  });

  it('takes only a colour from the page for its links', () => {
    expect(buildSrcDoc('', 'red; } body { background: url(https://x.example)')).toContain('a { color: LinkText; }');
  });
});

describe('agent snippets', () => {
  const status: McpStatus = {
    enabled: true,
    port: 8737,
    scopes: { read: true, modify: false, send: false },
    requireToken: true,
    token: 'a'.repeat(12) + 'SECRETTOKEN0123456789',
    running: true,
    url: null,
    error: null,
  };

  it('the status line says what runs, and why agent access that is on does not', () => {
    const cases: Array<[Partial<McpStatus>, string, string]> = [
      [{ url: 'http://127.0.0.1:9000/mcp' }, 'success', 'running · http://127.0.0.1:9000/mcp'],
      [{ running: false, enabled: false }, 'muted', 'stopped'],
      [
        { running: false, error: 'port 8737 is in use by another program' },
        'danger',
        'not running — port 8737 is in use by another program. Choose another port below, or quit that program and turn agent access off and on.',
      ],
      [{ running: false }, 'warning', 'not running — see the log; turning agent access off and on starts it again'],
    ];
    for (const [change, tone, text] of cases) {
      const line = agentStatusLine({ ...status, ...change });
      expect([line.tone, line.text]).toEqual([tone, text]);
      expect(line.text).not.toContain('retrying');
    }
  });

  it('takes a port of 1 to 65535 as typed, and nothing else', () => {
    const cases: Array<[string, number | null]> = [
      ['8737', 8737],
      [' 1 ', 1],
      ['65535', 65535],
      ['0', null],
      ['65536', null],
      ['87.5', null],
      ['-1', null],
      ['', null],
      ['1e3', null],
    ];
    for (const [draft, port] of cases) expect(parsePort(draft), draft).toBe(port);
  });

  it('show the token only once revealed, while Copy always carries it', () => {
    const [code, desktop, other] = agentSnippets(status, false);
    const header = `Authorization: Bearer ${MASKED_TOKEN}`;
    expect(code!.shown).toBe(`claude mcp add --transport http vantle http://127.0.0.1:8737/mcp --header "${header}"`);
    expect(code!.full).toContain(status.token);
    expect(other!.note).toBe(
      `Streamable HTTP. Send the header: ${header.slice(0, 34)}… For clients without header support, disable "Require token" above.`,
    );
    for (const s of [code, desktop, other]) expect(`${s!.shown} ${s!.note}`).not.toMatch(/a{4}|SECRET/);
    expect(desktop!.shown).toBe('{\n  "mcpServers": {\n    "vantle": {\n      "command": "vantle-mcp-bridge"\n    }\n  }\n}');
    expect(agentSnippets(status, true)[0]!.shown).toBe(code!.full);
  });

  it('drop the header when no token is required, and use the status url when there is one', () => {
    const open = { ...status, requireToken: false, url: 'http://127.0.0.1:9000/mcp' };
    const [code, , other] = agentSnippets(open, true);
    expect(code!.full).toBe('claude mcp add --transport http vantle http://127.0.0.1:9000/mcp');
    expect(other!.note).toBe('Streamable HTTP, no auth header required (Host/Origin checks still apply).');
    expect(agentUrl(status)).toBe('http://127.0.0.1:8737/mcp');
  });
});

describe('the update check', () => {
  beforeEach(() => useUpdater.setState(INITIAL_UPDATER));

  function platform(check: () => Promise<AvailableUpdate | null>, available = true): Promise<DesktopPlatform> {
    return Promise.resolve({
      appVersion: async () => '0.1.0',
      upgradeState: async () => null,
      onUpgrade: () => () => {},
      updatesAvailable: async () => available,
      setWindowBackground: async () => {},
      checkForUpdate: check,
      relaunch: async () => {},
      onDragDrop: () => () => {},
    });
  }
  const update = (events: DownloadEvent[], fail?: string): AvailableUpdate => ({
    version: '0.2.0',
    async downloadAndInstall(onEvent) {
      for (const e of events) {
        onEvent(e);
        expect(useUpdater.getState().status).toBe('downloading');
      }
      if (fail) throw new Error(fail);
    },
  });

  it('does nothing outside the desktop shell', async () => {
    await checkForUpdate(Promise.resolve(null));
    expect(useUpdater.getState()).toEqual(INITIAL_UPDATER);
  });

  it('with no update is up to date and remembers when it looked; before any check it says so', async () => {
    expect(updateStatusLine(useUpdater.getState()).text).toBe('Not checked yet');
    await checkForUpdate(platform(async () => null));
    expect(updateStatusLine(useUpdater.getState()).text).toBe('Up to date');
    expect(useUpdater.getState()).toMatchObject({ status: 'idle', errorMessage: null });
    expect(useUpdater.getState().lastCheckedAt).toBeGreaterThan(0);
  });

  it('in a build without an update source never says up to date and checks no more', async () => {
    let asked = false;
    await checkForUpdate(platform(async () => ((asked = true), null), false));
    expect(asked).toBe(false);
    expect(useUpdater.getState()).toMatchObject({ status: 'unavailable', lastCheckedAt: null });
    expect(updateStatusLine(useUpdater.getState())).toEqual({ tone: 'muted', pulse: false, text: 'This build receives no updates' });
    await checkForUpdate(platform(async () => ((asked = true), null)));
    expect(asked).toBe(false);

    // The pane learns it on opening, before any scheduled check.
    useUpdater.setState(INITIAL_UPDATER);
    await loadUpdateAvailability(platform(async () => null, false));
    expect(useUpdater.getState().status).toBe('unavailable');
    useUpdater.setState(INITIAL_UPDATER);
    await loadUpdateAvailability(platform(async () => null, true));
    expect(useUpdater.getState()).toEqual(INITIAL_UPDATER);
    // A plain browser (the demo) has no updater either, and says the same.
    useUpdater.setState(INITIAL_UPDATER);
    await loadUpdateAvailability(Promise.resolve(null));
    expect(updateStatusLine(useUpdater.getState()).text).toBe('This build receives no updates');
  });

  it('shows one version, the build’s: the project’s, written one way', () => {
    const project = /project\(vantle VERSION (\S+)/.exec(
      readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../../../CMakeLists.txt'), 'utf8'),
    )?.[1];
    expect(BUILD_VERSION).toBe(project);
    expect(versionText(BUILD_VERSION)).toBe(`v${project}`);
  });

  it('downloads with progress, then is ready and checks no more', async () => {
    const seen: number[] = [];
    const off = useUpdater.subscribe((s) => seen.push(s.progress));
    await checkForUpdate(
      platform(async () =>
        update([
          { event: 'Started', contentLength: 400 },
          { event: 'Progress', chunkLength: 100 },
          { event: 'Progress', chunkLength: 300 },
          { event: 'Finished' },
        ]),
      ),
    );
    off();
    expect(seen).toContain(25);
    expect(useUpdater.getState()).toMatchObject({ status: 'ready', readyVersion: '0.2.0', progress: 100 });
    let asked = false;
    await checkForUpdate(platform(async () => ((asked = true), null)));
    expect(asked).toBe(false);
    expect(updateStatusLine(useUpdater.getState()).text).toBe('Update ready — restart to apply');
  });

  it('a failure is shown with its text and the next call starts again; a call while one runs does nothing', async () => {
    await checkForUpdate(
      platform(async () => update([{ event: 'Started' }, { event: 'Progress', chunkLength: 10 }], 'signature mismatch')),
    );
    expect(useUpdater.getState()).toMatchObject({ status: 'error', errorMessage: 'signature mismatch', progress: 0 });
    expect(updateStatusLine(useUpdater.getState())).toEqual({
      tone: 'danger',
      pulse: false,
      text: 'Update check failed — signature mismatch',
    });
    let release!: () => void;
    const running = checkForUpdate(platform(() => new Promise((resolve) => (release = () => resolve(null)))));
    let second = false;
    await checkForUpdate(platform(async () => ((second = true), null)));
    expect(second).toBe(false);
    expect(updateStatusLine(useUpdater.getState())).toEqual({ tone: 'muted', pulse: true, text: 'Checking for updates…' });
    await Promise.resolve();
    release();
    await running;
    expect(useUpdater.getState().status).toBe('idle');
  });
});

describe('stored behaviour preferences', () => {
  it('merge what was stored over the defaults, dropping values this version does not know', async () => {
    localStorage.setItem(
      'vantle-settings',
      JSON.stringify({ state: { markRead: 'after-1s', imagePolicy: 'sometimes', undoWindowSec: 30, extra: 1 }, version: 0 }),
    );
    await useSettings.persist.rehydrate();
    const { markRead, imagePolicy, undoWindowSec } = useSettings.getState();
    expect({ markRead, imagePolicy, undoWindowSec }).toEqual({ ...SETTINGS_DEFAULTS, markRead: 'after-1s', undoWindowSec: 30 });
  });
});

describe('an account card shows its own sync state, not always "synced"', () => {
  const now = 1_800_000_000;
  const base = {
    connection: 'push',
    authFailed: false,
    lastSyncedAt: now - 5,
    syncingPhase: null,
    accountSyncedAt: { a: now - 300, b: null },
  } as const;
  it.each([
    [
      'the server refused the sign-in',
      { ...base, connection: 'offline', authFailed: true },
      'a',
      'danger',
      'sign-in refused — sign in again',
    ],
    [
      'offline, with its own last pass',
      { ...base, connection: 'offline', unsent: { pendingChanges: 1, unsentMessages: 0, failedMessages: 0 } },
      'a',
      'warning',
      'offline — changes queued · synced 5m ago',
    ],
    ['offline, never synced, nothing queued', { ...base, connection: 'offline' }, 'b', 'warning', 'offline'],
    ['syncing', { ...base, syncingPhase: 'Syncing Inbox' }, 'a', 'accent', 'Syncing Inbox'],
    ['its own time, not the newest of all', base, 'a', 'success', 'synced 5m ago'],
    ['an account without a pass yet', base, 'b', 'muted', 'not synced yet'],
    ['an account the core does not list', base, 'c', 'muted', 'not synced yet'],
    ['a core that gives no account times: the one time it has', { ...base, accountSyncedAt: null }, 'b', 'success', 'synced just now'],
    [
      'the store cannot take new mail: the card says so, as the status bar does',
      { ...base, storeError: { kind: 'diskFull', message: 'No space left on device' } },
      'a',
      'danger',
      'Disk full — Vantle cannot store new mail',
    ],
    [
      'a damaged store, whatever the connection',
      { ...base, connection: 'offline', storeError: { kind: 'damaged', message: 'malformed' } },
      'b',
      'danger',
      'Local database damaged — restart Vantle to set it aside and download the mail again',
    ],
    ['push down, polling: never a green "synced"', { ...base, connection: 'polling' }, 'a', 'warning', 'no live updates · synced 5m ago'],
    ['polling, no pass yet', { ...base, connection: 'polling' }, 'b', 'warning', 'no live updates'],
  ] as const)('%s', (_, status, account, tone, text) => {
    expect(accountSyncLine(status, account, now)).toMatchObject({ tone, text });
  });
});

describe('what the sign-out dialog says would be lost', () => {
  it.each([
    [{ pendingChanges: 0, unsentMessages: 0, failedMessages: 0 }, null],
    [{ pendingChanges: 2, unsentMessages: 0, failedMessages: 0 }, '2 changes not yet on the server'],
    [{ pendingChanges: 0, unsentMessages: 3, failedMessages: 0 }, '3 messages not yet sent'],
    [{ pendingChanges: 1, unsentMessages: 0, failedMessages: 2 }, '1 change not yet on the server and 2 messages that failed to send'],
  ])('%j', (work, text) => {
    expect(unsentText(work)).toBe(text);
  });
});

describe("a failed sign-in reads as a sentence and keeps the core's text", () => {
  it.each<[string, SignInStep, string]>([
    ['server returned 401: {"error":"invalid_credentials"}', 'password', "The email or password wasn't accepted."],
    ['server returned 401: {"error":"invalid_code"}', 'code', "The verification code wasn't accepted. Check it, or send a new one."],
    ['server returned 401: {"error":"invalid_mfa_token"}', 'resend', 'This sign-in has expired. Go back and sign in again.'],
    ['server returned 401: unauthorized', 'password', "The email or password wasn't accepted."],
    ['server returned 403: {"error":"nope"}', 'code', "The verification code wasn't accepted. Check it, or send a new one."],
    ['server returned 429: {"retryAfter":30}', 'password', 'Too many attempts. Wait a moment, then try again.'],
    ['server returned 503: <html>busy</html>', 'password', 'The server had a problem. Try again in a moment.'],
    ['server returned 418: teapot', 'password', 'The server refused the sign-in (418).'],
    ['network error: connection refused', 'discover', "Couldn't reach the server. Check the address and your connection."],
    ['malformed response from server: expected object', 'password', "The server's answer couldn't be read. Is this the right server?"],
    ['sign-in was not completed in time', 'sso', "The sign-in wasn't finished in time. Try again."],
    ['sign-in failed: Access was denied by the user', 'sso', 'The sign-in provider said: Access was denied by the user.'],
    ['keychain task failed: locked', 'password', "Couldn't sign in."],
  ])('%s', (raw, step, sentence) => {
    expect(signInFailure(raw, step)).toEqual({ sentence, detail: raw });
  });
});
