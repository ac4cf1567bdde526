// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { createHttpTransport } from '../../src/backend/http';
import { testHostToken } from '../../src/backend/testHost';

/** A host whose event stream is open at once, unless `streamOpen` is false: then `send('open', '')` opens it. */
function host(answer: (url: string, init: RequestInit) => Response, { streamOpen = true } = {}) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const listeners = new Map<string, (m: MessageEvent<string>) => void>();
  const opened: string[] = [];
  const transport = createHttpTransport(
    'tok',
    async (url, init) => {
      calls.push({ url, init });
      return answer(url, init);
    },
    (url) => {
      opened.push(url);
      return {
        addEventListener: (name: string, fn: (m: MessageEvent<string>) => void) => listeners.set(name, fn),
        close: () => {},
      } as unknown as EventSource;
    },
  );
  const send = (name: string, data: string) => listeners.get(name)?.(new MessageEvent(name, { data }));
  if (streamOpen) send('open', '');
  return { calls, opened, transport, send };
}

describe('the test host transport', () => {
  it('is chosen only when the test host wrote its token into the page', () => {
    expect(testHostToken(document)).toBeNull();
    const meta = document.createElement('meta');
    meta.name = 'vantle-test-host';
    meta.content = 'abc';
    document.head.append(meta);
    expect(testHostToken(document)).toBe('abc');
    meta.remove();
  });

  it('posts the arguments with the token and unwraps the result', async () => {
    const { calls, transport } = host(() => new Response('{"ok":[{"id":"a","name":"A","isPersonal":true,"isReadOnly":false}]}'));
    const accounts = await transport.invoke('list_accounts', {});
    expect(accounts[0]!.id).toBe('a');
    expect(calls[0]!.url).toBe('/__ipc/list_accounts');
    expect(calls[0]!.init.method).toBe('POST');
    expect((calls[0]!.init.headers as Record<string, string>)['X-Vantle-Token']).toBe('tok');
    expect(calls[0]!.init.body).toBe('{}');
  });

  it('rejects with the command error text unchanged, and with the refusal of the host', async () => {
    const failing = host(() => new Response('{"error":"no account is configured"}'));
    await expect(failing.transport.invoke('get_outbox', {})).rejects.toThrow(/^no account is configured$/);
    const refused = host(() => new Response('wrong token\n', { status: 403 }));
    await expect(refused.transport.invoke('get_outbox', {})).rejects.toThrow('the test host refused get_outbox: 403 wrong token');
  });

  it('delivers parsed events to their listeners from one stream', async () => {
    const { opened, transport, send } = host(() => new Response('{"ok":null}'));
    const got: unknown[] = [];
    transport.listen('mail://changed', (p) => got.push(p));
    transport.listen('conn://state', (p) => got.push(p));
    await Promise.resolve();
    send('mail://changed', '{"accountId":"a","mailboxIds":[]}');
    send('conn://state', 'not json');
    expect(opened).toEqual(['/__events?token=tok']);
    expect(got).toEqual([{ accountId: 'a', mailboxIds: [] }]);
  });

  it('sends no command before the host has subscribed the page to the events', async () => {
    // A change between a read and the subscription would be announced to nobody.
    const { calls, transport, send } = host(() => new Response('{"ok":[]}'), { streamOpen: false });
    const accounts = transport.invoke('list_accounts', {});
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(calls).toEqual([]);
    send('open', '');
    expect(await accounts).toEqual([]);
    expect(calls.map((c) => c.url)).toEqual(['/__ipc/list_accounts']);

    // A stream that fails lets the commands through.
    const failing = host(() => new Response('{"ok":null}'), { streamOpen: false });
    const outbox = failing.transport.invoke('get_outbox', {});
    failing.send('error', '');
    expect(await outbox).toBeNull();
  });

  it('keeps the events that come before the page listens until its listeners are registered', async () => {
    const { transport, send } = host(() => new Response('{"ok":null}'));
    send('mail://changed', '{"accountId":"a","mailboxIds":["inbox"]}');
    const mail: unknown[] = [];
    const accounts: unknown[] = [];
    transport.listen('mail://changed', (p) => mail.push(p));
    transport.listen('accounts://changed', (p) => accounts.push(p));
    expect(mail).toEqual([]);
    await Promise.resolve();
    expect(mail).toEqual([{ accountId: 'a', mailboxIds: ['inbox'] }]);
    send('accounts://changed', '{}');
    expect(accounts).toEqual([{}]);
  });
});
