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

function mainFromConfig(m: Record<string, unknown>, serverHost: string): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: m.id,
    security: 'reality',
    publicKey: m.publicKey,
    serverName: m.serverName,
    shortId: orEmpty(m.shortId),
    fingerprint: m.fingerprint === undefined || m.fingerprint === null ? 'chrome' : m.fingerprint,
    xhttpPath: orEmpty(m.xhttpPath),
    xhttpMode: orEmpty(m.xhttpMode),
    xhttpPort: m.xhttpPort === undefined || m.xhttpPort === null ? 0 : m.xhttpPort,
    // The engine's pre-flight nodes, freeze watcher and the kill switch need the main host.
    host: typeof m.host === 'string' && m.host !== '' ? m.host : serverHost,
  };
  if (m.transports !== undefined && m.transports !== null) out.transports = m.transports;
  return out;
}

function mainFromRecord(s: ServerRecord): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: idOf(s),
    security: 'reality',
    publicKey: s.reality_public_key,
    serverName: s.reality_server_name,
    shortId: orEmpty(s.reality_short_id),
    fingerprint: s.reality_fingerprint === undefined || s.reality_fingerprint === null ? 'chrome' : s.reality_fingerprint,
    xhttpPath: orEmpty(s.xhttp_path),
    xhttpMode: orEmpty(s.xhttp_mode),
    xhttpPort: s.xhttp_port === undefined || s.xhttp_port === null ? 0 : s.xhttp_port,
    host: text(s.host),
  };
  if (s.transports !== undefined && s.transports !== null) out.transports = s.transports;
  return out;
}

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
