// The seeded server (the real tools over the real core, signed in to the
// fake mail service) as the SDK tests run it: start, connect, call, and ask
// the fake service what it saw.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

export const token = 'c'.repeat(32) + '7'.repeat(32);

export class SeededServer {
  static async start() {
    const bin = process.env.VANTLE_MCP_SEEDED_SERVER;
    assert.ok(bin, 'VANTLE_MCP_SEEDED_SERVER names the seeded server binary');
    const server = new SeededServer();
    server.proc = spawn(bin, [token], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, VANTLE_LOG: process.env.VANTLE_LOG ?? 'warn' },
    });
    server.lines = createInterface({ input: server.proc.stdout })[Symbol.asyncIterator]();
    const first = await server.lines.next();
    assert.ok(!first.done, 'the seeded server printed its addresses');
    server.info = JSON.parse(first.value);
    return server;
  }

  // One command on standard input, answered with one line.
  async command(text) {
    this.proc.stdin.write(text + '\n');
    const { value, done } = await this.lines.next();
    assert.ok(!done, `the seeded server answered ${text}`);
    assert.equal(value, 'ok', `${text}: ${value}`);
  }

  async stop() {
    this.proc.stdin.end();
    if (this.proc.exitCode === null) await once(this.proc, 'exit');
    assert.equal(this.proc.exitCode, 0, 'the seeded server stopped cleanly');
  }

  // A client of the default server, with `send` of the one with every tool
  // family on, or with `open` of the one that does not require the token
  // (sent only when `bearer`).
  async connect({ send = false, open = false, bearer = true } = {}) {
    const client = new Client({ name: 'vantle-sdk-tools-test', version: '1.0.0' });
    const url = open ? this.info.openUrl : send ? this.info.sendUrl : this.info.url;
    const headers = bearer ? { Authorization: `Bearer ${token}` } : {};
    const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
    await client.connect(transport);
    return client;
  }

  // GET of a test control of the fake service.
  async fake(path) {
    const res = await fetch(this.info.control + path);
    assert.equal(res.status, 200, path);
    return res.json();
  }
}

// The structured result of a successful call; the text content carries the
// same value.
export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
  const text = JSON.parse(result.content[0].text);
  if (Array.isArray(text)) assert.deepEqual({ items: text }, result.structuredContent);
  else assert.deepEqual(text, result.structuredContent);
  return result.structuredContent;
}

// What a refused call says: its tool result flagged isError, as { isError,
// message } (the text the model reads), and its structured content when the
// refusal carries any.
export async function refusal(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (!result.isError) assert.fail(`${name} ${JSON.stringify(args)} succeeded: ${JSON.stringify(result.structuredContent)}`);
  const r = { isError: true, message: result.content[0].text };
  if (result.structuredContent) r.structuredContent = result.structuredContent;
  return r;
}

// The JSON-RPC error of a call refused as a request (an unknown tool, a
// family switched off), as { code, message }.
export async function rpcError(client, name, args = {}) {
  try {
    const result = await client.callTool({ name, arguments: args });
    assert.fail(`${name} ${JSON.stringify(args)} was answered: ${JSON.stringify(result)}`);
  } catch (e) {
    if (!(e instanceof McpError)) throw e;
    return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
  }
}

// Waits until `probe` gives a value `ok` accepts, or fails with the last one.
export async function eventually(probe, ok, what) {
  let last;
  for (const deadline = Date.now() + 30_000; Date.now() < deadline; await sleep(25)) {
    last = await probe();
    if (ok(last)) return last;
  }
  assert.fail(`${what}: still ${JSON.stringify(last)}`);
}
