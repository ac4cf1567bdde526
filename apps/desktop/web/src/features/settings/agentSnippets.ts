// The agent-access pane's status line and connection snippets. Each snippet
// has a full form (what Copy puts on the clipboard, with the real token) and
// a shown form, which masks the token until the user reveals it.
import type { McpStatus } from '../../backend/types';
import type { DotTone } from '../../components/small';

export const MASKED_TOKEN = '••••••••••••••••••••••••';
const BRIDGE_BUILD_COMMAND = 'cmake --build build --target vantle-mcp-bridge';

export interface AgentSnippet {
  title: string;
  /** With the real token: what Copy copies. */
  full: string;
  shown: string;
  note: string;
}

/** The status url, or the loopback address built from the port when the server has not said. */
export function agentUrl(status: Pick<McpStatus, 'url' | 'port'>): string {
  return status.url ?? `http://127.0.0.1:${status.port}/mcp`;
}

export interface AgentStatusLine {
  tone: DotTone;
  pulse: boolean;
  text: string;
}

/**
 * What the server is doing, as measured: nothing retries a start that
 * failed, so the line says why and what starts it again.
 */
export function agentStatusLine(status: McpStatus): AgentStatusLine {
  if (status.running) return { tone: 'success', pulse: true, text: `running · ${agentUrl(status)}` };
  if (!status.enabled) return { tone: 'muted', pulse: false, text: 'stopped' };
  if (status.error)
    return {
      tone: 'danger',
      pulse: false,
      text: `not running — ${status.error}. Choose another port below, or quit that program and turn agent access off and on.`,
    };
  return { tone: 'warning', pulse: false, text: 'not running — see the log; turning agent access off and on starts it again' };
}

/** The port a draft names, when it is one a server can listen on. */
export function parsePort(draft: string): number | null {
  const t = draft.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export function agentSnippets(status: McpStatus, revealed: boolean): AgentSnippet[] {
  const url = agentUrl(status);
  const header = (token: string) => `Authorization: Bearer ${token}`;
  const shownToken = revealed ? status.token : MASKED_TOKEN;
  const claudeCode = (token: string) =>
    `claude mcp add --transport http vantle ${url}${status.requireToken ? ` --header "${header(token)}"` : ''}`;
  const desktopJson = JSON.stringify({ mcpServers: { vantle: { command: 'vantle-mcp-bridge' } } }, null, 2);
  const otherNote = (token: string) =>
    status.requireToken
      ? `Streamable HTTP. Send the header: ${header(token).slice(0, 34)}… For clients without header support, disable "Require token" above.`
      : 'Streamable HTTP, no auth header required (Host/Origin checks still apply).';
  return [
    {
      title: 'Claude Code',
      full: claudeCode(status.token),
      shown: claudeCode(shownToken),
      note: "One command in any terminal; the vantle tools appear on the agent's next session.",
    },
    {
      title: 'Claude Desktop',
      full: desktopJson,
      shown: desktopJson,
      note: `Add to claude_desktop_config.json. Uses the vantle-mcp-bridge helper, which finds the running app automatically (${BRIDGE_BUILD_COMMAND})`,
    },
    {
      title: 'Other MCP clients (ChatGPT, Cursor, …)',
      full: url,
      shown: url,
      note: otherNote(shownToken),
    },
  ];
}
