// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installEventInbox, ipcHandler, type IpcHandler } from '../../src/backend/bridge';
import { DesktopBackend } from '../../src/backend/desktop';
import { toError } from '../../src/backend/transport';
import { createWebkitTransport } from '../../src/backend/webkit';

function shell(reply: (message: { cmd: string; args: unknown }) => Promise<unknown>) {
  const posted: Array<{ cmd: string; args: unknown }> = [];
  const handler: IpcHandler = {
    postMessage: (message) => {
      posted.push(JSON.parse(JSON.stringify(message)));
      return reply(message);
    },
  };
  const win = {};
  const inbox = installEventInbox(win);
  const deliver = (name: string, payload: string) => (win as Record<string, (n: string, p: string) => void>).__vantleEvent!(name, payload);
  return { posted, transport: createWebkitTransport(handler, inbox), deliver };
}

afterEach(() => vi.restoreAllMocks());

describe('the desktop shell transport', () => {
  it('finds the message handler only where the shell put it', () => {
    expect(ipcHandler({})).toBeUndefined();
    expect(ipcHandler({ webkit: { messageHandlers: {} } })).toBeUndefined();
    const ipc = { postMessage: () => Promise.resolve('null') };
    expect(ipcHandler({ webkit: { messageHandlers: { ipc } } })).toBe(ipc);
  });

  it('posts {cmd, args} and parses the JSON text of the reply', async () => {
    const { posted, transport } = shell(async () => '[{"id":"a","name":"Ada <ada@example.com>","isPersonal":true,"isReadOnly":false}]');
    const accounts = await transport.invoke('list_accounts', {});
    expect(posted).toEqual([{ cmd: 'list_accounts', args: {} }]);
    expect(accounts[0]!.name).toBe('Ada <ada@example.com>');
  });

  it.each([
    ['a plain error text', 'no account is configured'],
    ['an Error', new Error('no account is configured')],
    ['an object with a message', { message: 'no account is configured' }],
  ])('a rejection carrying %s becomes an Error with that text', async (_name, reason) => {
    const { transport } = shell(() => Promise.reject(reason));
    await expect(transport.invoke('sign_out', {})).rejects.toThrow(new Error('no account is configured'));
  });

  it('a missing or broken reply is an error, not a silent null', async () => {
    await expect(shell(async () => undefined).transport.invoke('sign_out', {})).rejects.toThrow(
      'the desktop shell gave no JSON reply to sign_out',
    );
    await expect(shell(async () => '{oops').transport.invoke('sign_out', {})).rejects.toThrow(
      "the desktop shell's reply to sign_out is not JSON",
    );
  });

  it('events that arrive before anyone listens wait, then reach their listeners in order', async () => {
    const { transport, deliver } = shell(async () => 'null');
    deliver('conn://state', '{"state":"polling"}');
    deliver('mail://changed', '{"accountId":"a","mailboxIds":[]}');
    const seen: unknown[] = [];
    transport.listen('conn://state', (p) => seen.push(['conn', p]));
    transport.listen('mail://changed', (p) => seen.push(['mail', p]));
    await Promise.resolve();
    deliver('conn://state', '{"state":"offline"}');
    expect(seen).toEqual([
      ['conn', { state: 'polling' }],
      ['mail', { accountId: 'a', mailboxIds: [] }],
      ['conn', { state: 'offline' }],
    ]);
  });

  it('a payload that is not JSON is dropped and the next one still arrives', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { transport, deliver } = shell(async () => 'null');
    const seen: unknown[] = [];
    transport.listen('conn://state', (p) => seen.push(p));
    await Promise.resolve();
    deliver('conn://state', 'not json');
    deliver('conn://state', '{"state":"push"}');
    expect(seen).toEqual([{ state: 'push' }]);
    expect(warn).toHaveBeenCalled();
  });
});

describe('the commands the back end sends', () => {
  it.each<[string, (b: DesktopBackend) => Promise<unknown>, unknown]>([
    [
      'first page without a cursor',
      (b) => b.queryThreads({ accountId: 'a', mailboxId: 'm', limit: 50 }),
      { cmd: 'query_threads', args: { q: { accountId: 'a', mailboxId: 'm', limit: 50 } } },
    ],
    [
      'a later page with its cursor',
      (b) => b.queryThreads({ accountId: 'a', mailboxId: 'm', limit: 50, cursor: 'c1' }),
      { cmd: 'query_threads', args: { q: { accountId: 'a', mailboxId: 'm', limit: 50, cursor: 'c1' } } },
    ],
    ['a search of every account', (b) => b.search({ query: 'x', limit: 50 }), { cmd: 'search', args: { q: { query: 'x', limit: 50 } } }],
    [
      'a search of one account',
      (b) => b.search({ query: 'x', limit: 50, accountId: 'a', cursor: 'c' }),
      { cmd: 'search', args: { q: { query: 'x', limit: 50, accountId: 'a', cursor: 'c' } } },
    ],
    ['all contacts', (b) => b.listContacts(null), { cmd: 'list_contacts', args: { q: null } }],
    [
      'keywords',
      (b) => b.setKeywords({ accountId: 'a', emailIds: ['e'], add: ['$seen'], remove: [] }),
      { cmd: 'set_keywords', args: { p: { accountId: 'a', emailIds: ['e'], add: ['$seen'], remove: [] } } },
    ],
    ['a thread', (b) => b.getThread('a', 't'), { cmd: 'get_thread', args: { accountId: 'a', threadId: 't' } }],
    ['suggestions', (b) => b.autocompleteRecipients('An', 8), { cmd: 'autocomplete_recipients', args: { prefix: 'An', limit: 8 } }],
    ['events', (b) => b.listEvents({ startUtc: 1, endUtc: 2 }), { cmd: 'list_events', args: { q: { startUtc: 1, endUtc: 2 } } }],
    ['cancelling a send', (b) => b.cancelSend('42'), { cmd: 'cancel_send', args: { outboxId: '42' } }],
    ['agent settings', (b) => b.setMcpConfig({ enabled: true }), { cmd: 'mcp_set_config', args: { u: { enabled: true } } }],
  ])('%s', async (_name, call, expected) => {
    // An empty answer of the command's shape: the back end reads what comes back.
    const empty: Record<string, string> = {
      query_threads: '{"items":[],"nextCursor":null}',
      search: '{"items":[],"nextCursor":null}',
      list_contacts: '[]',
      autocomplete_recipients: '[]',
      list_events: '[]',
      get_thread: '{"threadId":"t","subject":"","messages":[]}',
    };
    const { posted, transport } = shell(async ({ cmd }) => empty[cmd] ?? 'null');
    await call(new DesktopBackend(transport));
    expect(posted).toEqual([expected]);
  });
});

describe('text from mail, as the page reads it', () => {
  const RLO = '\u202E';
  const PDF = '\u202C';
  const answers: Record<string, unknown> = {
    query_threads: {
      items: [
        {
          accountId: 'a',
          threadId: 't',
          subject: `Invoice ${RLO}fdp.exe for December`,
          participants: [{ name: `${RLO}evil${PDF}`, email: `rtl${RLO}@example.com` }],
          preview: `\u2067open\u2069 \u202Aa\u202B\u202D`,
          newestAt: 1,
          emailCount: 1,
          unreadCount: 0,
          isFlagged: false,
          hasAttachment: true,
        },
      ],
      nextCursor: null,
    },
    get_thread: {
      accountId: 'a',
      threadId: 't',
      subject: `Invoice ${RLO}fdp.exe`,
      messages: [
        {
          id: 'm',
          threadId: 't',
          mailboxIds: [],
          from: [{ name: `${RLO}evil${PDF}`, email: 'rtl@example.com' }],
          to: [{ name: null, email: `a${RLO}b@example.com` }],
          cc: [],
          subject: `${RLO}x`,
          preview: `${RLO}y`,
          receivedAt: 1,
          isSeen: true,
          isFlagged: false,
          hasAttachment: true,
        },
      ],
    },
    get_message_body: {
      html: null,
      text: `keeps ${RLO}its own`,
      attachments: [{ partId: '2', name: `${RLO}fdp.exe`, type: 'x', size: 1 }],
    },
    autocomplete_recipients: [{ displayName: `${RLO}evil`, email: 'rtl@example.com' }],
    list_accounts: [{ id: 'a', name: `${RLO}Ada <ada@x.example>`, isPersonal: true, isReadOnly: false }],
  };
  const backend = () => new DesktopBackend(shell(async ({ cmd }) => JSON.stringify(answers[cmd] ?? null)).transport);

  it('has no direction control in a subject, name, address, preview or attachment name; a body keeps its own', async () => {
    const b = backend();
    const page = await b.queryThreads({ accountId: 'a', mailboxId: 'm', limit: 50 });
    expect(page.items[0]).toMatchObject({
      subject: 'Invoice fdp.exe for December',
      participants: [{ name: 'evil', email: 'rtl@example.com' }],
      preview: 'open a',
    });
    const thread = await b.getThread('a', 't');
    expect(thread.subject).toBe('Invoice fdp.exe');
    expect(thread.messages[0]).toMatchObject({
      from: [{ name: 'evil', email: 'rtl@example.com' }],
      to: [{ name: null, email: 'ab@example.com' }],
      subject: 'x',
      preview: 'y',
    });
    const body = await b.getMessageBody('a', 'm');
    expect(body.attachments[0]!.name).toBe('fdp.exe');
    expect(body.text).toBe(`keeps ${RLO}its own`);
    expect(await b.autocompleteRecipients('e', 8)).toEqual([{ displayName: 'evil', email: 'rtl@example.com' }]);
    expect((await b.listAccounts())[0]!.name).toBe('Ada <ada@x.example>');
  });
});

describe('toError', () => {
  it('keeps an Error and wraps anything else', () => {
    const e = new Error('x');
    expect(toError(e)).toBe(e);
    expect(toError(42).message).toBe('42');
  });
});
