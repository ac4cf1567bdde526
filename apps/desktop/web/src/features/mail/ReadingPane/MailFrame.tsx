// A mail body in a sandboxed frame that runs no script and loads nothing but
// inline images. Its height follows the content, measured from the page, and
// its links to places in the message are followed by the page.
import { useEffect, useMemo, useRef, useState } from 'react';
import { buildSrcDoc, followFragmentLink, MAIL_FRAME_SANDBOX } from './mailHtml';

export function MailFrame({ html, title = 'Message content' }: { html: string; title?: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const [height, setHeight] = useState(80);
  const srcDoc = useMemo(() => buildSrcDoc(html), [html]);

  const measure = () => {
    const h = frame.current?.contentDocument?.documentElement.scrollHeight ?? 0;
    if (h > 0) setHeight(h);
  };
  const onLoad = () => {
    measure();
    // A new document each load; a listener on the old one went with it.
    frame.current?.contentDocument?.addEventListener('click', followFragmentLink);
    observer.current?.disconnect();
    const body = frame.current?.contentDocument?.body;
    if (body && typeof ResizeObserver !== 'undefined') {
      observer.current = new ResizeObserver(measure);
      observer.current.observe(body);
    }
  };
  useEffect(() => () => observer.current?.disconnect(), []);

  return (
    <iframe
      ref={frame}
      className="mail-frame"
      title={title}
      sandbox={MAIL_FRAME_SANDBOX}
      srcDoc={srcDoc}
      onLoad={onLoad}
      style={{ height }}
    />
  );
}
