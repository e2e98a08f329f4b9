// The service request seam: the base in use (with its route memory), the request headers and
// one request routine with its error types. Its dependencies (fetch, the token, storage, the
// clock) are handed in, so tests run it against a scripted fetch.
import { isRecord, readJson, writeJson, type KeyValue } from '../storage/kv';
import { K } from '../storage/keys';
import { ApiConflictError, ApiStatusError, ApiTransportError } from './errors';

export const ROUTE_MEMORY_MS = 3_600_000;

export interface ApiDeps {
  bases: readonly string[];
  fetch: typeof fetch;
  token: () => string | null;
  local: KeyValue;
  now: () => number;
}

export interface RequestOptions {
  body?: unknown;
  timeoutMs?: number;
}

export function createApiClient(deps: ApiDeps) {
  const primary = deps.bases[0] ?? '';
  const listeners = new Set<(base: string) => void>();
  let lastBase: string | undefined;

  // The remembered base counts while it is one of ours and younger than an hour.
  function currentApiBase(): string {
    const r = readJson(deps.local, K.apiRoute);
    if (isRecord(r) && typeof r.base === 'string' && deps.bases.includes(r.base) && typeof r.at === 'number') {
      const age = deps.now() - r.at;
      if (age >= 0 && age < ROUTE_MEMORY_MS) return r.base;
    }
    return primary;
  }

  function notify(): void {
    const base = currentApiBase();
    lastBase = base;
    for (const l of [...listeners]) {
      try {
        l(base);
      } catch {
        // a listener's fault stays its own
      }
    }
  }

  function rememberBase(base: string): void {
    const before = currentApiBase();
    writeJson(deps.local, K.apiRoute, { base, at: deps.now() });
    if (currentApiBase() !== before || lastBase !== before) notify();
  }

  function forgetRoute(): void {
    deps.local.remove(K.apiRoute);
    notify();
  }

  function headers(): Record<string, string> {
    const h: Record<string, string> = { 'Content-Type': 'application/json' };
    const token = deps.token();
    if (token) h.Authorization = `Bearer ${token}`;
    return h;
  }

  // One attempt at one base.
  async function attempt(base: string, method: string, path: string, opts: RequestOptions): Promise<unknown> {
    const ctl = new AbortController();
    let timedOut = false;
    const timer =
      opts.timeoutMs !== undefined
        ? setTimeout(() => {
            timedOut = true;
            ctl.abort();
          }, opts.timeoutMs)
        : undefined;
    try {
      let res: Response;
      try {
        res = await deps.fetch(base + path, {
          method,
          headers: headers(),
          body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
          signal: ctl.signal,
          cache: 'no-store',
        });
      } catch (e) {
        throw new ApiTransportError(timedOut ? 'timeout' : 'connect', e instanceof Error ? e.message : '');
      }
      if (res.status === 409) throw new ApiConflictError(await bodyJson(res, {}));
      if (!res.ok) {
        const body = await bodyJson(res, { error: res.statusText });
        const msg = isRecord(body) && typeof body.error === 'string' && body.error !== '' ? body.error : `HTTP ${res.status}`;
        throw new ApiStatusError(res.status, msg);
      }
      if (res.status === 204) return undefined;
      try {
        return JSON.parse(await res.text()) as unknown;
      } catch (e) {
        throw new ApiTransportError(timedOut ? 'timeout' : 'response', e instanceof Error ? e.message : '');
      }
    } finally {
      if (timer !== undefined) clearTimeout(timer);
    }
  }

  // A request at the base in use. The answer's base is remembered, since it answered; a
  // transport failure there leaves the route alone.
  async function apiRequest<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
    const base = currentApiBase();
    try {
      const value = await attempt(base, method, path, opts);
      rememberBase(base);
      return value as T;
    } catch (e) {
      if (e instanceof ApiConflictError || e instanceof ApiStatusError) rememberBase(base);
      throw e;
    }
  }

  return {
    apiRequest,
    get: <T = unknown>(path: string, o?: Omit<RequestOptions, 'body'>) => apiRequest<T>('GET', path, o),
    post: <T = unknown>(path: string, body?: unknown, o?: RequestOptions) => apiRequest<T>('POST', path, { ...o, body }),
    put: <T = unknown>(path: string, body?: unknown, o?: RequestOptions) => apiRequest<T>('PUT', path, { ...o, body }),
    del: <T = unknown>(path: string, o?: RequestOptions) => apiRequest<T>('DELETE', path, o),
    currentApiBase,
    isMirrorActive: () => currentApiBase() !== primary,
    onApiRouteChange(fn: (base: string) => void): () => void {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    rememberBase,
    forgetRoute,
    headers,
  };
}

async function bodyJson(res: Response, fallback: unknown): Promise<unknown> {
  try {
    return JSON.parse(await res.text()) as unknown;
  } catch {
    return fallback;
  }
}

export type ApiClient = ReturnType<typeof createApiClient>;
