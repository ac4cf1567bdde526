import { formatKeys } from '../keyboard/utils';

/** A key hint chip, written from the registry's key text. */
export function Kbd({ keys }: { keys: string }) {
  return <kbd className="kbd">{formatKeys(keys)}</kbd>;
}
