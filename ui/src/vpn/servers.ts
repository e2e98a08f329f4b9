// Server records and the pure rules over them: the entry-parameter merge, display name, flag,
// load totals, the probe cache, the derived ping value, failure marks, ranking and choice.
import { dictionaries } from '../i18n';
import { FLAG_CODES } from '../lib/flag-codes';
import { isRecord } from '../storage/kv';
import type { Locale } from '../storage/settings';

export type ServerRecord = Record<string, unknown> & { id?: string; name?: string };

export interface PingSample {
  via: 'relay' | 'direct';
  tcpMs: number;
  tlsMs: number | null;
}
export type PingValue = 'loading' | 'error' | 'unknown' | PingSample;
export type Pings = Record<string, PingValue>;

export interface ProbeSample {
  tcpMs: number;
  tlsMs: number | null;
}

export const MARK_MS = 10 * 60_000;
export const RELAY_FIGURE_MAX_AGE_MS = 20 * 60_000;
export const PROBE_CACHE_MS = 15_000;
export const PROBE_CACHE_MAX = 64;

export const ENTRY_FIELDS = [
  'reality_public_key',
  'reality_server_name',
  'reality_short_id',
  'reality_fingerprint',
  'xhttp_path',
  'xhttp_mode',
  'xhttp_port',
] as const;

export const idOf = (s: unknown): string => (isRecord(s) && typeof s.id === 'string' ? s.id : isRecord(s) && typeof s.id === 'number' ? String(s.id) : '');
const absent = (v: unknown) => v === undefined || v === null;
const finiteNonNeg = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

export type EntryCache = Record<string, Record<string, unknown>>;

// The entry-parameter cache record of one server, as written from every received list.
export function entryRecord(s: ServerRecord): Record<string, unknown> {
  const r: Record<string, unknown> = {};
  for (const f of ENTRY_FIELDS) r[f] = absent(s[f]) ? null : s[f];
  r.transports = absent(s.transports) ? null : s.transports;
  r.domain = absent(s.domain) ? null : s.domain;
  r.host = absent(s.host) ? null : s.host;
  return r;
}

export function entryCacheOf(servers: readonly ServerRecord[]): EntryCache {
  const out: EntryCache = {};
  for (const s of servers) {
    const id = idOf(s);
    if (id) out[id] = entryRecord(s);
  }
  return out;
}

// A record takes each REALITY/XHTTP field and `transports` from the cache when it has none.
export function mergeEntry(s: ServerRecord, cache: EntryCache | undefined): ServerRecord {
  const c = cache?.[idOf(s)];
  if (!isRecord(c)) return s;
  const out: ServerRecord = { ...s };
  for (const f of [...ENTRY_FIELDS, 'transports'] as const) if (absent(out[f]) && !absent(c[f])) out[f] = c[f];
  return out;
}

// Whether a (merged) record carries what a connect needs to reach its entry.
export function hasEntryProfile(s: ServerRecord): boolean {
  if (nonBlank(s.reality_public_key) && nonBlank(s.reality_server_name)) return true;
  return Array.isArray(s.transports) && s.transports.some((t) => isRecord(t) && t.security === 'tls');
}

const COUNTRY: Record<string, Record<Locale, string>> = {};
for (const code of ['nl', 'de', 'us', 'ru', 'fr', 'gb', 'jp', 'sg', 'fi']) {
  const key = `country${code.toUpperCase()}` as keyof typeof dictionaries.main.en;
  COUNTRY[code] = { ru: String(dictionaries.main.ru[key]), en: String(dictionaries.main.en[key]) };
}

export function displayName(s: ServerRecord | null | undefined, locale: Locale): string {
  if (!s) return '';
  const own = locale === 'ru' ? s.display_name_ru : s.display_name_en;
  if (nonBlank(own)) return own;
  const name = typeof s.name === 'string' ? s.name : '';
  const m = /^([a-z]{2})-(\d+)$/i.exec(name);
  const country = m ? COUNTRY[m[1]!.toLowerCase()] : undefined;
  return country && m ? `${country[locale]} #${m[2]}` : name;
}

// The flag code of a server; only codes the page ships an image for count.
export function flagCode(s: ServerRecord): string | null {
  let c: string | null = null;
  if (nonBlank(s.flag_code)) c = s.flag_code.trim().toLowerCase();
  else {
    const m = /^([a-z]{2,3})-/i.exec(typeof s.name === 'string' ? s.name : '');
    if (m) c = m[1]!.toLowerCase();
  }
  return c && FLAG_CODES.has(c) ? c : null;
}

export function loadTotals(servers: readonly ServerRecord[]): { users: number | null; devices: number | null } {
  let users: number | null = null;
  let devices: number | null = null;
  for (const s of servers) {
    const u = finiteNonNeg(s.active_users) ? s.active_users : finiteNonNeg(s.online_users) ? s.online_users : null;
    if (u !== null) users = (users ?? 0) + u;
    if (finiteNonNeg(s.active_devices)) devices = (devices ?? 0) + s.active_devices;
  }
  return { users, devices };
}

// The probe answer in the page's form; anything but a finite tcp_ms >= 0 is no sample.
export function probeSample(answer: unknown): ProbeSample | null {
  if (!isRecord(answer) || !finiteNonNeg(answer.tcp_ms)) return null;
  const tls = answer.tls_ms;
  return { tcpMs: Math.round(answer.tcp_ms), tlsMs: typeof tls === 'number' && Number.isFinite(tls) ? Math.round(tls) : null };
}

export const probeKey = (host: string, port: unknown, sni: string | null | undefined) =>
  `${host}:${String(port ?? '')}:${sni ?? ''}`;

// Short-lived memory of probe results (an empty result is remembered too).
export class ProbeCache {
  private entries = new Map<string, { sample: ProbeSample | null; at: number }>();

  fresh(key: string, now: number): { sample: ProbeSample | null } | undefined {
    const e = this.entries.get(key);
    return e && now - e.at < PROBE_CACHE_MS ? { sample: e.sample } : undefined;
  }

  store(key: string, sample: ProbeSample | null, now: number): void {
    if (this.entries.size >= PROBE_CACHE_MAX) {
      for (const [k, e] of this.entries) if (now - e.at >= PROBE_CACHE_MS) this.entries.delete(k);
      for (const k of this.entries.keys()) {
        if (this.entries.size < PROBE_CACHE_MAX) break;
        this.entries.delete(k);
      }
    }
    this.entries.delete(key); // the entry becomes the newest
    this.entries.set(key, { sample, at: now });
  }

  keys(): string[] {
    return [...this.entries.keys()];
  }
}

export function relayFigure(s: ServerRecord, now: number): number | null {
  if (!finiteNonNeg(s.relay_latency_ms)) return null;
  const at = s.relay_latency_at;
  if (typeof at === 'string' || typeof at === 'number') {
    const t = new Date(at).getTime();
    if (Number.isFinite(t) && now - t > RELAY_FIGURE_MAX_AGE_MS) return null;
  }
  return s.relay_latency_ms;
}

export function derivePing(s: ServerRecord, direct: ProbeSample | null, relay: ProbeSample | null, now: number): PingValue {
  const fig = relayFigure(s, now);
  if (relay && fig !== null) {
    const tcpMs = relay.tcpMs + fig;
    const tlsMs =
      !direct || direct.tlsMs === null
        ? null
        : tcpMs + (relay.tlsMs === null ? 0 : Math.max(0, relay.tlsMs - relay.tcpMs)) + Math.max(0, direct.tlsMs - direct.tcpMs);
    return { via: 'relay', tcpMs, tlsMs };
  }
  if (direct) return { via: 'direct', tcpMs: direct.tcpMs, tlsMs: direct.tlsMs };
  return 'unknown';
}

export function liveMarks(marks: Record<string, number>, now: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [id, at] of Object.entries(marks)) if (now - at < MARK_MS) out[id] = at;
  return out;
}

// The pings as the ranking sees them: a counting failure mark reads as "error".
export function markedPings(pings: Pings, marks: Record<string, number>, now: number): Pings {
  const out: Pings = { ...pings };
  for (const id of Object.keys(liveMarks(marks, now))) out[id] = 'error';
  return out;
}

const isSample = (p: PingValue | undefined): p is PingSample => typeof p === 'object' && p !== null;

export function rankServers(
  servers: readonly ServerRecord[],
  pings: Pings,
  pins: readonly string[],
  relayPreferred = true,
): ServerRecord[] {
  const want = relayPreferred ? 'relay' : 'direct';
  const keyed = servers.map((s, pos) => {
    const id = idOf(s);
    const p = pings[id];
    const pin = pins.indexOf(id);
    return {
      s,
      pos,
      down: p === 'error' ? 1 : 0,
      pin: pin < 0 ? Number.MAX_SAFE_INTEGER : pin,
      path: isSample(p) ? (p.via === want ? 0 : 1) : 2,
      ms: isSample(p) ? (p.tlsMs ?? p.tcpMs) : null,
    };
  });
  keyed.sort(
    (a, b) =>
      a.down - b.down ||
      a.pin - b.pin ||
      a.path - b.path ||
      (a.ms !== null && b.ms !== null ? a.ms - b.ms : 0) ||
      a.pos - b.pos,
  );
  return keyed.map((k) => k.s);
}

export function chooseServer(
  servers: readonly ServerRecord[],
  pings: Pings,
  pins: readonly string[],
  current: ServerRecord | null,
  keepManual: boolean,
): ServerRecord | null {
  if (servers.length === 0) return current;
  const curId = idOf(current);
  const inList = curId ? servers.find((s) => idOf(s) === curId) : undefined;
  if (inList && keepManual) return inList;
  return rankServers(servers, pings, pins)[0] ?? inList ?? current;
}

// The list as the screen orders it: pinned first in pin order, then by the shown name.
export function listOrder(servers: readonly ServerRecord[], pins: readonly string[], locale: Locale): ServerRecord[] {
  const pinPos = (s: ServerRecord) => {
    const i = pins.indexOf(idOf(s));
    return i < 0 ? Number.MAX_SAFE_INTEGER : i;
  };
  return [...servers].sort(
    (a, b) => pinPos(a) - pinPos(b) || displayName(a, locale).localeCompare(displayName(b, locale), locale),
  );
}

// `xray_port` as the backend takes it: an integer 0..65535 (a numeric text counts), else none.
export function portOf(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && /^\s*\d+\s*$/.test(v) ? Number(v) : NaN;
  return Number.isInteger(n) && n >= 0 && n <= 65535 ? n : null;
}
