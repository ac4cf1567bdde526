import type { LucideIcon } from 'lucide-react';
import { File, FileArchive, FileImage, FileText } from 'lucide-react';
import type { Attachment } from '../../../backend/types';
import { Icon } from '../../../components/Icon';
import { formatSize } from '../../../lib/format';

export function attachmentIcon(mimeType: string): LucideIcon {
  const t = mimeType.toLowerCase();
  if (t.startsWith('image/')) return FileImage;
  if (t === 'application/pdf' || t.startsWith('text/')) return FileText;
  if (t === 'application/zip' || t === 'application/gzip' || t.includes('compressed')) return FileArchive;
  return File;
}

export function AttachmentChips({ attachments, onOpen }: { attachments: readonly Attachment[]; onOpen(a: Attachment): void }) {
  const shown = attachments.filter((a) => !a.isInline);
  if (!shown.length) return null;
  return (
    <div className="attachment-chips">
      {shown.map((a) => (
        <button
          key={a.partId}
          type="button"
          className="attachment-chip"
          aria-label={`Attachment ${a.name ?? 'file'}, ${formatSize(a.size)}`}
          onClick={() => onOpen(a)}
        >
          <Icon icon={attachmentIcon(a.mimeType)} size={14} />
          <span className="attachment-name">{a.name ?? 'attachment'}</span>
          <span className="attachment-size">{formatSize(a.size)}</span>
        </button>
      ))}
    </div>
  );
}
