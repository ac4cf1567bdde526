// What the page uses of the desktop shell beyond its commands: the
// application's version, the updater (whether this build has one; check,
// then download and install with progress), the restart, and the window-wide file drops with the dropped
// files' paths. A plain browser has none of it: `desktopPlatform()` answers
// null there, and the callers do nothing.
import { isDesktopRuntime } from './bridge';
import { getTransport } from './index';
import type { Transport } from './transport';

export type DownloadEvent =
  { event: 'Started'; contentLength?: number | null } | { event: 'Progress'; chunkLength: number } | { event: 'Finished' };

export interface AvailableUpdate {
  version: string;
  /** Resolves once the update is staged. */
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

/** Positions are in physical pixels of the window. */
export type DragDropEvent =
  | { type: 'enter'; position: { x: number; y: number } }
  | { type: 'over'; position: { x: number; y: number } }
  | { type: 'drop'; position: { x: number; y: number }; paths: string[] }
  | { type: 'leave' };

/** While the shell upgrades the mail database at the start: how far it got. */
export interface UpgradeState {
  percent: number;
}

export interface DesktopPlatform {
  appVersion(): Promise<string>;
  /** Null when no upgrade is under way. */
  upgradeState(): Promise<UpgradeState | null>;
  /** Each step of the upgrade, then null once it is over. */
  onUpgrade(listener: (state: UpgradeState | null) => void): () => void;
  /** False in a build made without an update source: nothing is ever checked. */
  updatesAvailable(): Promise<boolean>;
  /** The page's background ("#rrggbb"), for the window to start in next time. */
  setWindowBackground(color: string): Promise<void>;
  /** Null when no update is offered. */
  checkForUpdate(): Promise<AvailableUpdate | null>;
  relaunch(): Promise<void>;
  onDragDrop(listener: (event: DragDropEvent) => void): () => void;
}

const DRAG_EVENTS = ['drag://enter', 'drag://over', 'drag://drop', 'drag://leave'] as const;

function toDragEvent(name: string, payload: unknown): DragDropEvent | null {
  const p = (payload ?? {}) as { x?: unknown; y?: unknown; paths?: unknown };
  const position = { x: Number(p.x) || 0, y: Number(p.y) || 0 };
  switch (name) {
    case 'drag://enter':
      return { type: 'enter', position };
    case 'drag://over':
      return { type: 'over', position };
    case 'drag://drop':
      return { type: 'drop', position, paths: Array.isArray(p.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [] };
    case 'drag://leave':
      return { type: 'leave' };
    default:
      return null;
  }
}

function toUpgradeState(payload: unknown): UpgradeState | null {
  const p = (payload ?? {}) as { percent?: unknown; done?: unknown };
  if (p.done === true || typeof p.percent !== 'number') return null;
  return { percent: Math.max(0, Math.min(100, Math.round(p.percent))) };
}

/** The shell's side of these operations: named commands and events over the page's transport. */
export function shellPlatform(transport: Transport): DesktopPlatform {
  return {
    async appVersion() {
      return String(await transport.invoke('app_version', {}));
    },
    async upgradeState() {
      return toUpgradeState(await transport.invoke('get_upgrade_state', {}));
    },
    onUpgrade(listener) {
      return transport.listen('app://upgrade', (payload) => listener(toUpgradeState(payload)));
    },
    async setWindowBackground(color: string) {
      await transport.invoke('set_window_background', { color });
    },
    async updatesAvailable() {
      return (await transport.invoke('updater_available', {})) === true;
    },
    async checkForUpdate() {
      const found = await transport.invoke('updater_check', {});
      if (!found || typeof found.version !== 'string') return null;
      return {
        version: found.version,
        async downloadAndInstall(onEvent) {
          const off = transport.listen('updater://progress', (payload) => onEvent(payload as DownloadEvent));
          try {
            await transport.invoke('updater_download_and_install', {});
          } finally {
            off();
          }
        },
      };
    },
    async relaunch() {
      await transport.invoke('process_relaunch', {});
    },
    onDragDrop(listener) {
      const offs = DRAG_EVENTS.map((name) =>
        transport.listen(name, (payload) => {
          const event = toDragEvent(name, payload);
          if (event) listener(event);
        }),
      );
      return () => offs.forEach((off) => off());
    },
  };
}

let platform: Promise<DesktopPlatform | null> | null = null;

export function desktopPlatform(): Promise<DesktopPlatform | null> {
  platform ??= isDesktopRuntime ? getTransport().then(shellPlatform) : Promise.resolve(null);
  return platform;
}
