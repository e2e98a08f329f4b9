// What the page hands the backend for a connect: the `connect_vpn` arguments built from the
// server record, the key and the connect configuration, and the kill switch's host list.
import { isRecord } from '../storage/kv';
import { hasEntryProfile, idOf, portOf, type ServerRecord } from './servers';

export class StaleProfileError extends Error {
  constructor() {
    super('stale server profile');
    this.name = 'StaleProfileError';
  }
}

export const KS_HOSTS_MAX = 32;

export interface ConnectArgs {
  serverHost: string;
  serverName: string;
  serverDomain: string;
  xrayPort: number;
  vlessUuid: string;
  connectConfig: string;
  configSource: string;
  authToken: string | null;
  viaRu: boolean;
  configRev: string | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const orEmpty = (v: unknown) => (v === undefined || v === null ? '' : v);

// `mainServer` as the backend reads it, with the defaults for absent fields.
function mainRecord(f: {
  id: unknown; publicKey: unknown; serverName: unknown; shortId: unknown; fingerprint: unknown;
  xhttpPath: unknown; xhttpMode: unknown; xhttpPort: unknown; transports: unknown; host: string;
}): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: f.id,
    security: 'reality',
    publicKey: f.publicKey,
    serverName: f.serverName,
    shortId: orEmpty(f.shortId),
    fingerprint: f.fingerprint === undefined || f.fingerprint === null ? 'chrome' : f.fingerprint,
    xhttpPath: orEmpty(f.xhttpPath),
    xhttpMode: orEmpty(f.xhttpMode),
    xhttpPort: f.xhttpPort === undefined || f.xhttpPort === null ? 0 : f.xhttpPort,
    // The engine's pre-flight nodes, freeze watcher and the kill switch need the main host.
    host: f.host,
  };
  if (f.transports !== undefined && f.transports !== null) out.transports = f.transports;
  return out;
}

const mainFromConfig = (m: Record<string, unknown>, serverHost: string) =>
  mainRecord({ ...m, host: typeof m.host === 'string' && m.host !== '' ? m.host : serverHost } as Parameters<typeof mainRecord>[0]);

const mainFromRecord = (s: ServerRecord) =>
  mainRecord({
    id: idOf(s),
    publicKey: s.reality_public_key,
    serverName: s.reality_server_name,
    shortId: s.reality_short_id,
    fingerprint: s.reality_fingerprint,
    xhttpPath: s.xhttp_path,
    xhttpMode: s.xhttp_mode,
    xhttpPort: s.xhttp_port,
    transports: s.transports,
    host: text(s.host),
  });

// The copy of the configuration the backend gets, with its `mainServer`; fails with the
// stale-profile error when the entry cannot be described or only the default is at hand.
export function configCopy(server: ServerRecord, cc: Record<string, unknown>): Record<string, unknown> {
  const { __source, mainServer, mainServerRevoked, ...copy } = cc;
  const revoked = mainServerRevoked === true;
  const host = text(server.host);
  if (isRecord(mainServer) && idOf(mainServer) !== '' && idOf(mainServer) === idOf(server)) {
    copy.mainServer = mainFromConfig(mainServer, host);
  } else if (!revoked && text(server.reality_public_key) !== '' && text(server.reality_server_name) !== '') {
    copy.mainServer = mainFromRecord(server);
  }
  if ((copy.mainServer === undefined && !revoked) || __source === 'default') throw new StaleProfileError();
  return copy;
}

export function configRevText(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return null;
}

export function connectArgs(
  server: ServerRecord,
  key: Record<string, unknown>,
  cc: Record<string, unknown>,
  token: string | null,
): ConnectArgs {
  const copy = configCopy(server, cc);
  const port = portOf(server.xray_port);
  if (port === null) throw new StaleProfileError();
  const host = text(server.host);
  return {
    serverHost: host,
    serverName: text(server.name),
    serverDomain: text(server.domain) || host,
    xrayPort: port,
    vlessUuid: text(key.vless_key),
    connectConfig: JSON.stringify(copy),
    configSource: text(cc.__source),
    authToken: token ?? null,
    viaRu: true,
    configRev: configRevText(cc.configRev),
  };
}

function hostOfBase(base: string): string {
  try {
    return new URL(base).hostname;
  } catch {
    return '';
  }
}

const hostField = (v: unknown) => (isRecord(v) ? v.host : undefined);

// The hosts the kill switch must let through, in order, without duplicates or empties.
export function ksHosts(server: ServerRecord, copy: Record<string, unknown>, bases: readonly string[]): string[] {
  const raw: unknown[] = [server.host, server.domain];
  if (Array.isArray(copy.nodeIps)) raw.push(...copy.nodeIps);
  raw.push(hostField(copy.mainServer), hostField(copy.relayServer));
  if (Array.isArray(copy.relayServers)) raw.push(...copy.relayServers.map(hostField));
  raw.push(hostField(copy.nolocServer), ...bases.map(hostOfBase));
  const out: string[] = [];
  for (const h of raw) if (typeof h === 'string' && h !== '' && !out.includes(h)) out.push(h);
  return out.slice(0, KS_HOSTS_MAX);
}

export { hasEntryProfile };
