// The update machinery: one check at a time, a background download, and
// nothing more once an update is staged. Runs inside the desktop shell only,
// and not at all in a build that has no update source.
import { create } from 'zustand';
import { desktopPlatform, type DesktopPlatform } from '../backend/platform';
import { nowInSeconds } from './syncStatus';
import { errorText } from '../lib/errors';

export type UpdaterStatus = 'idle' | 'checking' | 'downloading' | 'ready' | 'error' | 'unavailable';

export interface UpdaterState {
  status: UpdaterStatus;
  progress: number;
  lastCheckedAt: number | null;
  readyVersion: string | null;
  errorMessage: string | null;
}

export const UPDATE_CHECK_DELAY_MS = 10_000;
export const UPDATE_RECHECK_INTERVAL_MS = 14_400_000;

export const INITIAL_UPDATER: UpdaterState = { status: 'idle', progress: 0, lastCheckedAt: null, readyVersion: null, errorMessage: null };

export const useUpdater = create<UpdaterState>()(() => ({ ...INITIAL_UPDATER }));

/** Marks the updater unavailable when this build has no update source, so nothing claims a check. */
export async function loadUpdateAvailability(platform: Promise<DesktopPlatform | null> = desktopPlatform()): Promise<void> {
  const p = await platform;
  if (useUpdater.getState().status !== 'idle') return;
  // A plain browser (the demo) has no updater at all: it says what a build without an update source says.
  if (!p) {
    useUpdater.setState({ status: 'unavailable' });
    return;
  }
  try {
    if (!(await p.updatesAvailable()) && useUpdater.getState().status === 'idle') useUpdater.setState({ status: 'unavailable' });
  } catch {
    // The check itself will report what is wrong.
  }
}

/** The one entry into the update logic; safe to call at any time. */
export async function checkForUpdate(platform: Promise<DesktopPlatform | null> = desktopPlatform()): Promise<void> {
  const busy = useUpdater.getState().status;
  if (busy === 'checking' || busy === 'downloading' || busy === 'ready' || busy === 'unavailable') return;
  // Marked before the first await, so a second call meanwhile does nothing.
  useUpdater.setState({ status: 'checking', errorMessage: null });
  const p = await platform;
  if (!p) {
    useUpdater.setState({ status: busy });
    return;
  }
  try {
    // Without an update source the shell answers "no update" without asking
    // anyone: that is not "up to date".
    if (!(await p.updatesAvailable())) {
      useUpdater.setState({ status: 'unavailable' });
      return;
    }
    const update = await p.checkForUpdate();
    if (!update) {
      useUpdater.setState({ status: 'idle', lastCheckedAt: nowInSeconds() });
      return;
    }
    useUpdater.setState({ status: 'downloading', progress: 0 });
    let length = 0;
    let total = 0;
    await update.downloadAndInstall((event) => {
      if (event.event === 'Started') length = event.contentLength ?? 0;
      else if (event.event === 'Progress') {
        total += event.chunkLength;
        if (length > 0) useUpdater.setState({ progress: Math.round((total / length) * 100) });
      }
    });
    useUpdater.setState({ status: 'ready', readyVersion: update.version, progress: 100, lastCheckedAt: nowInSeconds() });
  } catch (e) {
    useUpdater.setState({ status: 'error', errorMessage: errorText(e), lastCheckedAt: nowInSeconds() });
  }
}
