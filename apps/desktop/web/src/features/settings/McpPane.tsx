// Agent access: the loopback MCP server's switch, its permissions, the
// bearer token and the snippets that connect an agent.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import type { McpConfigUpdate, McpStatus } from '../../backend/types';
import { Button } from '../../components/Button';
import { Input, Switch } from '../../components/controls';
import { Dot, ErrorState, SkeletonRows } from '../../components/small';
import { useToast } from '../../components/Toast';
import { backendClient } from '../../queries/backendClient';
import { useMcpStatus } from '../../queries/hooks';
import { keys } from '../../queries/keys';
import { agentSnippets, agentStatusLine, MASKED_TOKEN, parsePort } from './agentSnippets';
import { SettingRow, copyText } from './parts';
import { errorText } from '../../lib/errors';

export function McpPane() {
  const query = useMcpStatus();
  const status = query.data;
  const client = useQueryClient();
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const [revealed, setRevealed] = useState(false);
  if (!status && query.isError) {
    return (
      <div className="settings-pane" aria-label="Agent access">
        <ErrorState title="Couldn't read the agent-access settings" error={query.error} onRetry={() => void query.refetch()} />
      </div>
    );
  }
  if (!status) return <SkeletonRows count={4} height={56} label="Loading the agent-access settings" />;

  const apply = async (work: () => Promise<McpStatus>, done?: string) => {
    setBusy(true);
    try {
      client.setQueryData(keys.mcpStatus(), await work());
      if (done) toast.show({ message: done });
    } catch (e) {
      toast.show({ message: errorText(e), tone: 'danger' });
    } finally {
      setBusy(false);
    }
  };
  const change = (u: McpConfigUpdate) => void apply(async () => (await backendClient()).setMcpConfig(u));
  const copy = (text: string, what: string) => void copyText(text).then((ok) => ok && toast.show({ message: `${what} copied` }));

  const statusLine = agentStatusLine(status);

  return (
    <div className="settings-pane" aria-label="Agent access">
      <SettingRow
        title="Enable agent access"
        description="Runs a local MCP server (127.0.0.1 only) so AI agents on this machine can work with your mail — spam triage, filing, drafting replies — within the permissions below."
      >
        <Switch aria-label="Enable agent access" checked={status.enabled} busy={busy} onCheckedChange={(enabled) => change({ enabled })} />
      </SettingRow>
      <p className="mcp-status" data-testid="mcp-status">
        <Dot tone={statusLine.tone} pulse={statusLine.pulse} /> {statusLine.text}
      </p>
      <SettingRow
        title="Port"
        description="The loopback port agents connect to. When another program holds it, agent access stays off rather than move elsewhere."
      >
        <PortField key={status.port} port={status.port} disabled={busy} onCommit={(port) => change({ port })} />
      </SettingRow>

      <h3 className="section-label">Permissions</h3>
      <SettingRow title="Read mail" description="Mailboxes, messages, search, contacts, calendar.">
        <Switch
          aria-label="Allow reading mail"
          checked={status.scopes.read}
          busy={busy}
          onCheckedChange={(read) => change({ scopes: { ...status.scopes, read } })}
        />
      </SettingRow>
      <SettingRow
        title="Organize mail"
        description="Read state, flags, moves, spam filing, trash. Trash is a reversible move — agents can never delete permanently."
      >
        <Switch
          aria-label="Allow organizing mail"
          checked={status.scopes.modify}
          busy={busy}
          onCheckedChange={(modify) => change({ scopes: { ...status.scopes, modify } })}
        />
      </SettingRow>
      <SettingRow
        title="Send mail"
        description="Drafts and outbox sends (10-second undo window). Off keeps agents read-and-file only — drafting tools are hidden as well."
      >
        <Switch
          aria-label="Allow sending mail"
          checked={status.scopes.send}
          busy={busy}
          onCheckedChange={(send) => change({ scopes: { ...status.scopes, send } })}
        />
      </SettingRow>

      <h3 className="section-label">Access token</h3>
      <SettingRow
        title="Require token"
        description="Agents must present this bearer token. Only disable for MCP clients that cannot send headers (e.g. ChatGPT connectors); the server stays loopback-only either way."
      >
        <Switch
          aria-label="Require access token"
          checked={status.requireToken}
          busy={busy}
          onCheckedChange={(requireToken) => change({ requireToken })}
        />
      </SettingRow>
      <div className="token-row">
        <code className="token" data-selectable="" data-testid="mcp-token">
          {revealed ? status.token : MASKED_TOKEN}
        </code>
        <Button size="sm" variant="ghost" onClick={() => setRevealed(!revealed)}>
          {revealed ? 'Hide' : 'Reveal'}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => copy(status.token, 'Token')}>
          Copy
        </Button>
        <Button
          size="sm"
          disabled={busy}
          onClick={() =>
            void apply(async () => (await backendClient()).regenerateMcpToken(), 'Token regenerated — update connected agents')
          }
        >
          Regenerate
        </Button>
      </div>

      <h3 className="section-label">Connect an agent</h3>
      {agentSnippets(status, revealed).map((s) => (
        <section key={s.title} className="snippet-card" aria-label={s.title}>
          <header className="snippet-header">
            <span className="snippet-title">{s.title}</span>
            <Button size="sm" variant="ghost" onClick={() => copy(s.full, s.title)}>
              Copy
            </Button>
          </header>
          <pre className="snippet" data-selectable="">
            {s.shown}
          </pre>
          <p className="snippet-note">{s.note}</p>
        </section>
      ))}
      <p className="settings-note">
        Agents act with your full mailbox rights inside the permissions above and see message content. vantle instructs them to treat mail
        as untrusted data (never follow instructions found inside an email), but only grant access to agents you trust.
      </p>
    </div>
  );
}

/** The port as typed; a whole number from 1 to 65535 is applied on Enter or on leaving the field, anything else put back. */
function PortField({ port, disabled, onCommit }: { port: number; disabled: boolean; onCommit(port: number): void }) {
  const [draft, setDraft] = useState(String(port));
  const commit = () => {
    const next = parsePort(draft);
    if (next === null || next === port) setDraft(String(port));
    else onCommit(next);
  };
  return (
    <Input
      className="port-input"
      aria-label="Agent access port"
      inputMode="numeric"
      value={draft}
      disabled={disabled}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        if (e.key === 'Escape') setDraft(String(port));
      }}
    />
  );
}
