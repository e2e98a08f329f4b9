// The connect configuration from the service, with its retries and two local caches: the last
// configuration per relay mode (used for an hour when the service cannot be reached) and the
// last relay server (used by the default configuration without an age limit).
import { isRecord, readJson, writeJson, type KeyValue } from '../storage/kv';
import { K } from '../storage/keys';
import { ApiStatusError } from './errors';

export type ConfigSource = 'server' | 'cache' | 'default';
export type ConnectConfig = Record<string, unknown> & { __source: ConfigSource };

export const CC_ATTEMPTS = 3;
export const CC_TIMEOUT_MS = 8_000;
export const CC_CACHE_MS = 3_600_000;

export interface ConnectConfigDeps {
  get: (path: string, o: { timeoutMs: number }) => Promise<unknown>;
  local: KeyValue;
  now: () => number;
  random: () => number;
  sleep: (ms: number) => Promise<void>;
  // Runs a step after the current one (the cache write must not delay the answer).
  later: (fn: () => void) => void;
  // Hosts for the default configuration's bypass list: the web site, then the API bases.
  webSite: string;
  bases: readonly string[];
}

const cacheKey = (relay: boolean) => `${K.lastCcPrefix}${relay ? '1' : '0'}`;

export function connectConfigPath(relay: boolean, serverId?: string | null): string {
  const q: string[] = [];
  if (relay) q.push('via_ru=true');
  if (serverId) q.push(`server_id=${encodeURIComponent(serverId)}`);
  return `/api/vpn/connect-config${q.length ? `?${q.join('&')}` : ''}`;
}

function hasHostPort(v: unknown): v is Record<string, unknown> {
  return isRecord(v) && typeof v.host === 'string' && v.host !== '' && v.port !== undefined && v.port !== null && v.port !== '';
}

// The relay server a configuration names: `relayServer`, else the first of `relayServers`,
// else its `nolocServer`.
export function relayOf(cc: unknown): Record<string, unknown> | undefined {
  if (!isRecord(cc)) return undefined;
  const list = Array.isArray(cc.relayServers) ? cc.relayServers : [];
  const r = isRecord(cc.relayServer) ? cc.relayServer : isRecord(list[0]) ? list[0] : cc.nolocServer;
  return hasHostPort(r) ? r : undefined;
}

interface CacheEntry {
  savedAt: number;
  configRev: unknown;
  cc: Record<string, unknown>;
}

// A cache entry; the older bare form (the configuration itself) reads as saved at 0.
export function readCache(local: KeyValue, relay: boolean): CacheEntry | undefined {
  const v = readJson(local, cacheKey(relay));
  if (!isRecord(v)) return undefined;
  if (isRecord(v.cc)) {
    return { savedAt: typeof v.savedAt === 'number' ? v.savedAt : 0, configRev: v.configRev ?? null, cc: v.cc };
  }
  return { savedAt: 0, configRev: v.configRev ?? null, cc: v };
}

export function createConnectConfig(deps: ConnectConfigDeps) {
  function lastRelayServer(): Record<string, unknown> | undefined {
    const stored = readJson(deps.local, K.lastRelay);
    if (hasHostPort(stored)) return stored;
    return relayOf(readCache(deps.local, true)?.cc) ?? relayOf(readCache(deps.local, false)?.cc);
  }

  function defaultConfig(relay: boolean): ConnectConfig {
    const hosts: string[] = [];
    for (const h of [deps.webSite, ...deps.bases.map(hostOf)]) if (h && !hosts.includes(h)) hosts.push(h);
    const cc: Record<string, unknown> = {
      flow: '',
      encryption: 'none',
      fingerprint: 'chrome',
      network: 'tcp',
      security: 'tls',
      mux: { enabled: false, concurrency: -1, xudpConcurrency: 16, xudpProxyUDP443: 'reject' },
      dns: { servers: ['1.1.1.1', '8.8.8.8'], queryStrategy: 'UseIPv4' },
      sniffing: { enabled: true, destOverride: ['http', 'tls', 'quic'] },
      domainStrategy: 'IPIfNonMatch',
      bypassDomains: hosts,
    };
    const relayServer = relay ? lastRelayServer() : undefined;
    if (relayServer) {
      cc.relayServer = relayServer;
      cc.relayServers = [relayServer];
    }
    return { ...cc, __source: 'default' };
  }

  function save(relay: boolean, answer: Record<string, unknown>): void {
    const { mainServer: _m, mainServerRevoked: _r, ...cc } = answer;
    writeJson(deps.local, cacheKey(relay), { savedAt: deps.now(), configRev: answer.configRev ?? null, cc });
    const r = relayOf(answer);
    if (r) writeJson(deps.local, K.lastRelay, r);
  }

  // Never fails: the source mark tells where the configuration came from.
  async function fetchConnectConfig(relay: boolean, serverId?: string | null): Promise<ConnectConfig> {
    const path = connectConfigPath(relay, serverId);
    for (let n = 1; n <= CC_ATTEMPTS; n++) {
      try {
        const answer = await deps.get(path, { timeoutMs: CC_TIMEOUT_MS });
        if (isRecord(answer)) {
          deps.later(() => save(relay, answer));
          return { ...answer, __source: 'server' };
        }
      } catch (e) {
        if (e instanceof ApiStatusError && (e.status === 401 || e.status === 403)) break;
      }
      if (n < CC_ATTEMPTS) await deps.sleep(600 * n + deps.random() * 600);
    }
    const cached = readCache(deps.local, relay);
    const age = cached ? deps.now() - cached.savedAt : Infinity;
    if (cached && cached.savedAt > 0 && age >= 0 && age <= CC_CACHE_MS) {
      const cc: Record<string, unknown> = { ...cached.cc };
      if (cc.configRev === undefined || cc.configRev === null) cc.configRev = cached.configRev;
      return { ...cc, __source: 'cache' };
    }
    return defaultConfig(relay);
  }

  return { fetchConnectConfig, lastRelayServer, defaultConfig };
}

function hostOf(base: string): string {
  try {
    return new URL(base).hostname;
  } catch {
    return '';
  }
}
