// A failure as the user reads it: the command's own text, unchanged.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
