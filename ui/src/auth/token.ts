// The shape of a session token: the bearer-token characters (letters, digits, "-", ".", "_",
// "~", "+", "/", then "=" padding at the end only) and at most 4096 of them. A token goes into
// the Authorization header and into the secret store, so a line break, a space or a quote in it
// — from a planted local-storage entry, a crafted sign-in link (decoded, so %0A is a line
// break) or a wrong answer — is refused before it is held or stored. The backend checks the
// same rule.
export const TOKEN_MAX_LENGTH = 4096;
const BEARER = /^[A-Za-z0-9\-._~+/]+=*$/;

export function isBearerToken(v: unknown): v is string {
  return typeof v === 'string' && v.length <= TOKEN_MAX_LENGTH && BEARER.test(v);
}
