// The files listed in the composer: picked with the file chooser or dropped
// from the operating system onto the composer inside the desktop shell.
import { useEffect, useState, type RefObject } from 'react';
import { desktopPlatform } from '../../../backend/platform';
import type { DroppedFileInfo } from '../../../backend/types';
import { useToast } from '../../../components/Toast';
import { backendClient } from '../../../queries/backendClient';
import { errorText } from '../../../lib/errors';
import { useStableCallback } from '../../../lib/useStable';

export interface ComposerAttachment extends DroppedFileInfo {
  id: number;
}

let attachmentSeq = 0;

/** Whether a point in physical pixels lies inside the element (edges included). */
export function insideRect(rect: Pick<DOMRect, 'left' | 'right' | 'top' | 'bottom'>, x: number, y: number, ratio: number): boolean {
  const px = x / (ratio || 1);
  const py = y / (ratio || 1);
  return px >= rect.left && px <= rect.right && py >= rect.top && py <= rect.bottom;
}

/** The listed files, and whether files are being dragged over `root`. */
export function useComposerAttachments(root: RefObject<HTMLElement | null>) {
  const toast = useToast();
  const [attachments, setAttachments] = useState<ComposerAttachment[]>([]);
  const [dragActive, setDragActive] = useState(false);

  const addFiles = (files: DroppedFileInfo[]) => setAttachments((list) => [...list, ...files.map((f) => ({ ...f, id: ++attachmentSeq }))]);
  const remove = (id: number) => setAttachments((list) => list.filter((x) => x.id !== id));

  // Files dropped from the operating system, inside the desktop shell.
  const onDrop = useStableCallback(async (paths: string[]) => {
    try {
      addFiles(await (await backendClient()).statDroppedFiles(paths));
    } catch (e) {
      toast.show({ message: errorText(e), tone: 'danger' });
    }
  });
  useEffect(() => {
    let off = () => {};
    let live = true;
    let lastKey: string | null = null;
    const inside = (x: number, y: number) => {
      const rect = root.current?.getBoundingClientRect();
      return rect ? insideRect(rect, x, y, window.devicePixelRatio) : false;
    };
    void desktopPlatform().then((platform) => {
      if (!platform || !live) return;
      off = platform.onDragDrop((event) => {
        if (event.type === 'enter') {
          lastKey = null;
          setDragActive(inside(event.position.x, event.position.y));
        } else if (event.type === 'over') setDragActive(inside(event.position.x, event.position.y));
        else if (event.type === 'leave') setDragActive(false);
        else {
          setDragActive(false);
          if (!inside(event.position.x, event.position.y)) return;
          // The framework may deliver one drop twice.
          const key = JSON.stringify(event.paths);
          if (key === lastKey) return;
          lastKey = key;
          void onDrop(event.paths);
        }
      });
    });
    return () => {
      live = false;
      off();
    };
  }, [onDrop, root]);

  return { attachments, addFiles, remove, dragActive };
}
