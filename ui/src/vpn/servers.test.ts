import { describe, expect, it } from 'vitest';

import {
  chooseServer,
  derivePing,
  displayName,
  flagCode,
  listOrder,
  loadTotals,
  markedPings,
  mergeEntry,
  ProbeCache,
  probeSample,
  rankServers,
  type Pings,
  type ServerRecord,
} from './servers';

const srv = (id: string, extra: Partial<ServerRecord> = {}): ServerRecord => ({ id, name: id, ...extra });
const relay = (tcpMs: number, tlsMs: number | null = null) => ({ via: 'relay' as const, tcpMs, tlsMs });
const direct = (tcpMs: number, tlsMs: number | null = null) => ({ via: 'direct' as const, tcpMs, tlsMs });
const ids = (l: ServerRecord[]) => l.map((s) => s.id);

describe('rankServers', () => {
  const a = srv('a');
  const b = srv('b');
  const c = srv('c');
  it.each<[string, Pings, string[], string[]]>([
    ['latency among same path', { a: relay(90), b: relay(40), c: relay(60) }, [], ['b', 'c', 'a']],
    ['TLS time before TCP time', { a: relay(10, 300), b: relay(50, 80) }, [], ['b', 'a', 'c']],
    ['relay beats direct whatever the latency', { a: direct(5), b: relay(400) }, [], ['b', 'a', 'c']],
    ['a sample beats none; loading is not down', { a: 'loading', b: 'unknown', c: direct(500) }, [], ['c', 'a', 'b']],
    ['down sinks below everything, pinned too', { a: 'error', b: 'unknown', c: 'loading' }, ['a'], ['b', 'c', 'a']],
    ['pinned slower beats unpinned faster', { a: relay(10), b: relay(900) }, ['b'], ['b', 'a', 'c']],
    ['pins in pin order', { a: relay(10), b: relay(20), c: relay(30) }, ['c', 'b'], ['c', 'b', 'a']],
    ['equal keys keep list position', {}, [], ['a', 'b', 'c']],
  ])('%s', (_n, pings, pins, want) => {
    expect(ids(rankServers([a, b, c], pings, pins))).toEqual(want);
  });

  it('a failure mark reads as down for 10 minutes only', () => {
    const pings: Pings = { a: relay(10), b: relay(50) };
    expect(ids(rankServers([a, b], markedPings(pings, { a: 1_000 }, 1_000 + 599_000), []))).toEqual(['b', 'a']);
    expect(ids(rankServers([a, b], markedPings(pings, { a: 1_000 }, 1_000 + 600_000), []))).toEqual(['a', 'b']);
  });
});

describe('chooseServer', () => {
  const a = srv('a');
  const b = srv('b');
  const pings: Pings = { a: relay(90), b: relay(10) };
  it.each<[string, ServerRecord[], ServerRecord | null, boolean, string | undefined]>([
    ['no servers keeps the current', [], srv('x'), false, 'x'],
    ['manual choice in the list stays', [a, b], srv('a', { stale: true }), true, 'a'],
    ['manual choice no longer listed gives the best', [a, b], srv('x'), true, 'b'],
    ['automatic gives the best', [a, b], a, false, 'b'],
  ])('%s', (_n, list, cur, manual, want) => {
    expect(chooseServer(list, pings, [], cur, manual)?.id).toBe(want);
  });
  it('hands back the fresh record of a kept manual choice', () => {
    const fresh = srv('a', { host: 'new' });
    expect(chooseServer([fresh, b], pings, [], srv('a'), true)).toBe(fresh);
  });
});

describe('derivePing', () => {
  const now = Date.parse('2026-01-01T12:00:00Z');
  const at = (minAgo: number) => new Date(now - minAgo * 60_000).toISOString();
  it.each<[string, ServerRecord, unknown, unknown, unknown]>([
    ['fresh relay figure adds to the relay probe', { relay_latency_ms: 30, relay_latency_at: at(5) }, { tcpMs: 40, tlsMs: 55 }, { tcpMs: 10, tlsMs: 14 }, { via: 'relay', tcpMs: 40, tlsMs: 40 + 4 + 15 }],
    ['no relay_latency_at counts as fresh', { relay_latency_ms: 30 }, null, { tcpMs: 10, tlsMs: 14 }, { via: 'relay', tcpMs: 40, tlsMs: null }],
    ['direct sample without TLS gives no TLS', { relay_latency_ms: 30 }, { tcpMs: 40, tlsMs: null }, { tcpMs: 10, tlsMs: 14 }, { via: 'relay', tcpMs: 40, tlsMs: null }],
    ['relay sample without TLS adds nothing for it', { relay_latency_ms: 30 }, { tcpMs: 40, tlsMs: 50 }, { tcpMs: 10, tlsMs: null }, { via: 'relay', tcpMs: 40, tlsMs: 50 }],
    ['negative TLS steps count as 0', { relay_latency_ms: 30 }, { tcpMs: 40, tlsMs: 20 }, { tcpMs: 10, tlsMs: 5 }, { via: 'relay', tcpMs: 40, tlsMs: 40 }],
    ['stale relay figure falls back to direct', { relay_latency_ms: 30, relay_latency_at: at(21) }, { tcpMs: 40, tlsMs: 55 }, { tcpMs: 10, tlsMs: 14 }, { via: 'direct', tcpMs: 40, tlsMs: 55 }],
    ['unreadable time counts as fresh', { relay_latency_ms: 30, relay_latency_at: 'soon' }, null, { tcpMs: 10, tlsMs: null }, { via: 'relay', tcpMs: 40, tlsMs: null }],
    ['negative figure is none', { relay_latency_ms: -1 }, { tcpMs: 40, tlsMs: null }, { tcpMs: 10, tlsMs: null }, { via: 'direct', tcpMs: 40, tlsMs: null }],
    ['no relay sample: direct', { relay_latency_ms: 30 }, { tcpMs: 40, tlsMs: 50 }, null, { via: 'direct', tcpMs: 40, tlsMs: 50 }],
    ['nothing: unknown', {}, null, null, 'unknown'],
  ])('%s', (_n, s, d, r, want) => {
    expect(derivePing(s, d as never, r as never, now)).toEqual(want);
  });

  it.each<[unknown, unknown]>([
    [{ tcp_ms: 12.4, tls_ms: 30.6 }, { tcpMs: 12, tlsMs: 31 }],
    [{ tcp_ms: 0, tls_ms: 'x' }, { tcpMs: 0, tlsMs: null }],
    [{ tcp_ms: -1 }, null],
    [{ tcp_ms: Infinity }, null],
    [null, null],
  ])('probe answer %j', (answer, want) => expect(probeSample(answer)).toEqual(want));
});

describe('ProbeCache', () => {
  it('answers for 15 s, then asks again', () => {
    const c = new ProbeCache();
    c.store('k', null, 0);
    expect(c.fresh('k', 14_999)).toEqual({ sample: null });
    expect(c.fresh('k', 15_000)).toBeUndefined();
  });
  it('at 64 entries drops the stale ones, then the oldest, and keeps the new one', () => {
    const c = new ProbeCache();
    for (let i = 0; i < 10; i++) c.store(`old${i}`, null, 0);
    for (let i = 0; i < 54; i++) c.store(`new${i}`, null, 20_000);
    c.store('x', null, 20_000);
    expect(c.keys()).toHaveLength(55);
    expect(c.keys().some((k) => k.startsWith('old'))).toBe(false);
    const d = new ProbeCache();
    for (let i = 0; i < 64; i++) d.store(`k${i}`, null, 1_000);
    d.store('x', null, 2_000);
    expect(d.keys()).toHaveLength(64);
    expect(d.keys()[0]).toBe('k1');
    expect(d.keys().at(-1)).toBe('x');
  });
});

describe('names, flags, totals, order', () => {
  it.each<[ServerRecord, string, string]>([
    [{ name: 'nl-3' }, 'Нидерланды #3', 'Netherlands #3'],
    [{ name: 'DE-12' }, 'Германия #12', 'Germany #12'],
    [{ name: 'xx-1' }, 'xx-1', 'xx-1'],
    [{ name: 'nl-3', display_name_ru: ' Амстердам ', display_name_en: '  ' }, ' Амстердам ', 'Netherlands #3'],
  ])('displayName %j', (s, ru, en) => {
    expect(displayName(s, 'ru')).toBe(ru);
    expect(displayName(s, 'en')).toBe(en);
  });
  it.each<[ServerRecord, string | null]>([
    [{ flag_code: ' NL ' }, 'nl'],
    [{ name: 'de-1' }, 'de'],
    [{ name: 'gb-eng-1' }, 'gb'],
    [{ flag_code: '../x' }, null],
    [{ flag_code: 'zz' }, null],
    [{ name: 'plain' }, null],
  ])('flagCode %j', (s, want) => expect(flagCode(s)).toBe(want));
  it('load totals count only finite non-negative figures', () => {
    expect(loadTotals([{ active_users: 2, active_devices: 3 }, { online_users: 4 }, { active_users: -1 }, { online_users: NaN }])).toEqual({ users: 6, devices: 3 });
    expect(loadTotals([{ active_users: 'x' }])).toEqual({ users: null, devices: null });
  });
  it('the list shows pins first in pin order, then by the shown name', () => {
    const list = [srv('a', { name: 'us-1' }), srv('b', { name: 'de-1' }), srv('c', { name: 'nl-1' }), srv('d', { name: 'fi-1' })];
    expect(ids(listOrder(list, ['c', 'zz', 'a'], 'en'))).toEqual(['c', 'a', 'd', 'b']);
  });
  it('the entry cache fills only missing fields', () => {
    const m = mergeEntry(srv('a', { reality_public_key: 'own', reality_server_name: null }), {
      a: { reality_public_key: 'cached', reality_server_name: 'sni', transports: [{ security: 'tls' }] },
    });
    expect(m).toMatchObject({ reality_public_key: 'own', reality_server_name: 'sni', transports: [{ security: 'tls' }] });
  });
});
