// The page's content-security policy, exactly as the desktop shell serves it.
// The build writes it into the page as well, and the preview server sends it
// as a header, so the browser tests run under the same rules as the shell.
export const CONTENT_SECURITY_POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'";
