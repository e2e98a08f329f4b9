// What a failed command call carries: its text and, when the backend gave one, its kind.
// The text of a command failure: the failure itself when it is a text, the message of an error
// object, or an object's `message` field when that is a text; otherwise empty.
export function failureText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object') {
    const m = (err as { message?: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return '';
}

// The kind of a command failure, when the backend gave one: the shell's bridge rejects such a
// call with an Error whose message is the failure's text and whose `kind` names its class
// (`DesktopError` kinds and the commands' own refusals); a failure without a kind is the bare
// text as before.
export function failureKind(err: unknown): string | null {
  if (err !== null && typeof err === 'object') {
    const k = (err as { kind?: unknown }).kind;
    if (typeof k === 'string' && k !== '') return k;
  }
  return null;
}
