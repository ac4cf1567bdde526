// The test host (the real core behind the built front end, with the fake
// mail service) as the journeys against the real back end run it: start and
// stop it, call its commands and controls, read the fake server's copies.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from 'playwright-core';

/** The test host's program; the journeys are skipped without it. */
export const HOST = process.env.VANTLE_TEST_HOST;

export interface Host {
  child: ChildProcess;
  pageUrl: string;
  serviceUrl: string;
  folder: string;
}

export async function startHost(args: string[]): Promise<Host> {
  const folder = mkdtempSync(join(tmpdir(), 'vantle-real-'));
  const urlFile = join(folder, 'service-url');
  const child = spawn(HOST!, [...args, '--mail-service-url-file', urlFile, '--profile', join(folder, 'profile')], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, VANTLE_LOG: process.env.VANTLE_LOG ?? 'warn' },
  });
  const pageUrl = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.on('line', (line) => {
      if (line.startsWith('http://')) resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error(`the test host ended with ${code} before serving`)));
  });
  return { child, pageUrl, serviceUrl: readFileSync(urlFile, 'utf8').trim(), folder };
}

/** Stops the host; true when it was still running and ended cleanly on SIGTERM. */
export async function stopHost(host: Host | undefined): Promise<boolean> {
  if (!host) return true;
  const running = host.child.exitCode === null && host.child.signalCode === null;
  let clean = running;
  if (running) {
    const ended = new Promise<boolean>((resolve) => host.child.once('exit', (code) => resolve(code === 0)));
    host.child.kill('SIGTERM');
    const late = setTimeout(() => host.child.kill('SIGKILL'), 15_000);
    clean = await ended;
    clearTimeout(late);
  }
  rmSync(host.folder, { recursive: true, force: true });
  return clean;
}

/** One command through the host's own channel, as the page calls it. */
export async function ipc(host: Host, cmd: string, args: unknown): Promise<unknown> {
  const url = new URL(host.pageUrl);
  const reply = await fetch(`${url.origin}/__ipc/${cmd}`, {
    method: 'POST',
    headers: { 'X-Vantle-Token': url.searchParams.get('token')! },
    body: JSON.stringify(args),
  });
  const body = (await reply.json()) as { ok?: unknown; error?: string };
  if (body.error !== undefined) throw new Error(body.error);
  return body.ok;
}

/** One of the test host's controls (scripting the mail service's sends, its deliveries, the send runner's clock), behind the page's token. */
export async function control(host: Host, name: string, body: unknown = null): Promise<unknown> {
  const url = new URL(host.pageUrl);
  const reply = await fetch(`${url.origin}/__test/${name}`, {
    method: 'POST',
    headers: { 'X-Vantle-Token': url.searchParams.get('token')! },
    body: JSON.stringify(body),
  });
  if (!reply.ok) throw new Error(`${name}: ${reply.status} ${await reply.text()}`);
  return reply.json();
}

/** The fake JMAP server's own copy of an object, through the fake service's controls. */
export async function serverObject(host: Host, type: string, id: string): Promise<Record<string, unknown> | null> {
  const reply = await fetch(`${host.serviceUrl}/__fake/object?type=${type}&id=${encodeURIComponent(id)}`);
  return (await reply.json()) as Record<string, unknown> | null;
}

/** Ends every undo window (and back-off) now: the runner's clock moves on and it makes a pass. */
export const endUndoWindow = (host: Host) => control(host, 'advance-clock', { seconds: 10 });

/** The demo account's mailbox with the role, or (for a folder without one) with the name. */
export async function mailboxIdOf(host: Host, which: string | { name: string }): Promise<string> {
  const mailboxes = (await ipc(host, 'list_mailboxes', { accountId: 'demo@example.test' })) as Array<{
    id: string;
    name: string;
    role: string | null;
  }>;
  return mailboxes.find((m) => (typeof which === 'string' ? m.role === which : m.name === which.name))!.id;
}

export const toast = (page: Page, text: string | RegExp) =>
  page.getByRole('region', { name: 'Notifications' }).getByRole('status').filter({ hasText: text });

/** Writes a message to one recipient in the composer and sends it (Ctrl+Enter). */
export async function composeAndSend(page: Page, to: string, subject: string, body: string): Promise<void> {
  await page.keyboard.press('c');
  const field = page.getByRole('combobox', { name: 'To recipients' });
  await field.waitFor();
  await field.pressSequentially(`${to},`);
  await page.getByRole('button', { name: `Remove ${to}` }).waitFor();
  await page.getByRole('textbox', { name: 'Subject' }).fill(subject);
  await page.getByRole('textbox', { name: 'Message body' }).fill(body);
  await page.keyboard.press('Control+Enter');
  await toast(page, 'Sending…').last().waitFor();
}
