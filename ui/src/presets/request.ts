// The presets' own request loop: the bases in the client's order, a fixed 8 s per base, and
// every transport failure moving on to the next base (a presets PUT carries the last known
// `updatedAt`, so repeating it is harmless).
import type { ApiClient } from '../api/client';
import { ApiConflictError, ApiStatusError, ApiTransportError } from '../api/errors';
import { isRecord } from '../storage/kv';

export const PRESETS_TIMEOUT_MS = 8_000;
export const SIGN_IN_NEEDED = 'Нужно войти в аккаунт';

export interface PresetsRequestDeps {
  bases: readonly string[];
  client: Pick<ApiClient, 'currentApiBase' | 'rememberBase' | 'loseRoute' | 'headers'>;
  fetch: typeof fetch;
  token(): string | null;
}

export function presetsRequest(deps: PresetsRequestDeps) {
  return async (method: 'GET' | 'PUT', body?: unknown): Promise<unknown> => {
    if (!deps.token()) throw new Error(SIGN_IN_NEEDED);
    const first = deps.client.currentApiBase();
    const order = [first, ...deps.bases.filter((b) => b !== first)];
    let last: unknown = new ApiTransportError('connect');
    for (const base of order) {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), PRESETS_TIMEOUT_MS);
      try {
        let res: Response;
        let text: string;
        try {
          res = await deps.fetch(`${base}/api/presets`, {
            method,
            headers: deps.client.headers(),
            body: body === undefined ? undefined : JSON.stringify(body),
            signal: ctl.signal,
            cache: 'no-store',
          });
          text = await res.text();
        } catch (e) {
          // The mirror in use that does not answer is forgotten and the bases asked again, as
          // every request does.
          if (base === first && base !== deps.bases[0]) deps.client.loseRoute();
          last = new ApiTransportError(ctl.signal.aborted ? 'timeout' : 'connect', e instanceof Error ? e.message : '');
          continue;
        }
        deps.client.rememberBase(base);
        const parsed = parse(text);
        if (res.status === 409) throw new ApiConflictError(parsed ?? {});
        if (!res.ok) {
          const msg = isRecord(parsed) && typeof parsed.error === 'string' && parsed.error !== '' ? parsed.error : `HTTP ${res.status}`;
          throw new ApiStatusError(res.status, msg);
        }
        return parsed;
      } finally {
        clearTimeout(timer);
      }
    }
    throw last;
  };
}

function parse(text: string): unknown {
  try {
    return text === '' ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}
