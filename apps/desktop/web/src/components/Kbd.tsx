import { binding as bindingOf, type BindingId } from '../keyboard/registry';
import { formatKeys } from '../keyboard/utils';

/** A key hint chip: the keys the registry gives the binding, so a hint cannot differ from what the key does. */
export function Kbd({ binding }: { binding: BindingId }) {
  return <kbd className="kbd">{formatKeys(bindingOf(binding).keys)}</kbd>;
}
