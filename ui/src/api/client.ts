// The service request seam: the base in use (with its route memory), the request headers and
// one request routine with its error types. Its dependencies (fetch, the token, storage, the
// clock) are handed in, so tests run it against a scripted fetch.
import { isRecord, readJson, writeJson, type KeyValue } from '../storage/kv';
import { K } from '../storage/keys';
import { ApiConflictError, ApiStatusError, ApiTransportError, type TransportPhase } from './errors';

export const ROUTE_MEMORY_MS = 3_600_000;
// At most one echo probe started by a lost route in this time.
export const PROBE_SPACING_MS = 30_000;
export const ECHO_TIMEOUT_MS = 4_000;

const REPEATABLE = new Set(['GET', 'HEAD', 'PUT', 'DELETE', 'OPTIONS']);

// Whether a transport failure may be tried again at the next base: a request never sent always
// may; one that may have reached the service only when repeating it is harmless.
export function retryable(method: string, phase: TransportPhase): boolean {
  return phase === 'connect' || REPEATABLE.has(method.toUpperCase());
}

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
  // A token to send in place of the session's (a sign-in link's, checked before it is taken).
  token?: string;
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

  function headers(own?: string): Record<string, string> {
    const h: Record<string, string> = { 'Content-Type': 'application/json' };
    const token = own ?? deps.token();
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
          headers: headers(opts.token),
          body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
          signal: ctl.signal,
          cache: 'no-store',
        });
      } catch (e) {
        throw new ApiTransportError(timedOut ? 'timeout' : 'connect', e instanceof Error ? e.message : '');
      }
      if (res.status === 409) throw new ApiConflictError(await bodyJson(res, {}));
      if (!res.ok) {
        const body = await bodyJson(res, undefined);
        const own = isRecord(body) && typeof body.error === 'string' && body.error !== '';
        const msg = own ? (body.error as string) : body === undefined && res.statusText ? res.statusText : `HTTP ${res.status}`;
        throw new ApiStatusError(res.status, msg, !own);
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

  // Bases in the order a request tries them: the base in use, then the others in list order.
  function tryOrder(): string[] {
    const first = currentApiBase();
    return [first, ...deps.bases.filter((b) => b !== first)];
  }

  // A request with failover. Conflicts and status errors are answers, so their base is
  // remembered and nothing moves on; only transport failures move to the next base, and a
  // request that may have reached the service (time-out, unreadable answer) is repeated only
  // for methods that are safe to repeat.
  async function apiRequest<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
    const order = tryOrder();
    const inUse = order[0];
    for (let i = 0; i < order.length; i++) {
      const base = order[i];
      try {
        const value = await attempt(base, method, path, opts);
        rememberBase(base);
        return value as T;
      } catch (e) {
        if (!(e instanceof ApiTransportError)) {
          if (e instanceof ApiConflictError || e instanceof ApiStatusError) rememberBase(base);
          throw e;
        }
        if (e.phase !== 'response' && base !== primary && base === inUse) loseRoute();
        if (!retryable(method, e.phase) || i === order.length - 1) throw e;
      }
    }
    throw new ApiTransportError('connect');
  }

  let probing = false;
  let lastProbeAt: number | undefined;

  // The mirror in use stopped answering: forget it and ask every base again (at most one such
  // probe per spacing), so the route is found again without waiting for the page's next start.
  function loseRoute(): void {
    forgetRoute();
    if (lastProbeAt === undefined || deps.now() - lastProbeAt >= PROBE_SPACING_MS) void probeApiBases();
  }

  // Asks every base at once whether it answers at all; the primary base wins when it does,
  // else the first that answered in list order; none forgets the route.
  async function probeApiBases(): Promise<void> {
    if (probing) return;
    probing = true;
    lastProbeAt = deps.now();
    try {
      const reachable = await Promise.all(deps.bases.map((b) => echo(b)));
      const i = reachable.indexOf(true);
      if (i < 0) {
        deps.local.remove(K.apiRoute);
      } else {
        writeJson(deps.local, K.apiRoute, { base: deps.bases[i], at: deps.now() });
      }
      notify();
    } finally {
      probing = false;
    }
  }

  async function echo(base: string): Promise<boolean> {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ECHO_TIMEOUT_MS);
    try {
      await deps.fetch(`${base}/api/echo`, { method: 'GET', cache: 'no-store', signal: ctl.signal });
      return true;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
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
    loseRoute,
    probeApiBases,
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
