// Why a blocked link carries nothing, from the engine's own reading (the snapshot behind the
// diagnostics headline), so the connect screen names the cause that screen names: no network
// when the network does not answer outside the tunnel either; the provider when the engine sees
// interference; a check still running when the engine has no such reading yet. Null without a
// snapshot: the engine has said nothing yet.
export type LinkCause = 'network' | 'provider' | 'checking';
export function linkCause(snap: { public: unknown } | null): LinkCause | null {
  if (snap === null) return null;
  if (snap.public === 'Dead') return 'network';
  if (snap.public === 'Clean') return 'checking';
  return 'provider';
}
