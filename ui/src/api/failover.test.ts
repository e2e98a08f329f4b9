import { describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../storage/kv';
import { createApiClient } from './client';
import { ApiConflictError, ApiStatusError, ApiTransportError, type TransportPhase } from './errors';

const PRIMARY = 'https://api.pelbux.example';
const MIRROR = 'https://api2.pelbux.example';
const THIRD = 'https://api3.pelbux.example';
const NOW = 10_000_000;

type Reply = (base: string, url: string, init: RequestInit) => Promise<Response>;

function world(reply: Reply, route?: string) {
  const local = memoryStorage(route ? { 'pelbux:apiroute': JSON.stringify({ base: route, at: NOW - 1000 }) } : {});
  let now = NOW;
  const fetch = vi.fn((url: string, init: RequestInit) => reply(new URL(url).origin, url, init));
  const c = createApiClient({ bases: [PRIMARY, MIRROR, THIRD], fetch: fetch as never, token: () => null, local, now: () => now });
  const heard: string[] = [];
  c.onApiRouteChange((b) => heard.push(b));
  const apiCalls = () => fetch.mock.calls.map(([u]) => u as string).filter((u) => !u.endsWith('/api/echo'));
  const echoes = () => fetch.mock.calls.filter(([u]) => (u as string).endsWith('/api/echo')).length;
  return { c, fetch, local, heard, apiCalls, echoes, tick: (ms: number) => void (now += ms) };
}

const ok = async () => new Response('{"ok":true}', { status: 200 });
const failWith = (phase: TransportPhase) => async (_b: string, _u: string, init: RequestInit): Promise<Response> => {
  if (phase === 'connect') throw new TypeError('Failed to fetch');
  if (phase === 'response') return new Response('<html>', { status: 200 });
  // time-out: hang until the client aborts
  return new Promise((_r, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
};

describe('retry rule', () => {
  // phase × method: does the request move on to the mirror after the primary failed?
  it.each([
    ['connect', 'GET', true],
    ['connect', 'POST', true],
    ['timeout', 'GET', true],
    ['timeout', 'PUT', true],
    ['timeout', 'DELETE', true],
    ['timeout', 'POST', false],
    ['response', 'GET', true],
    ['response', 'OPTIONS', true],
    ['response', 'HEAD', true],
    ['response', 'POST', false],
  ] as const)('%s failure of %s moves on: %s', async (phase, method, moves) => {
    const w = world((b, u, i) => (b === PRIMARY ? failWith(phase)(b, u, i) : ok()));
    const p = w.c.apiRequest(method, '/api/x', { timeoutMs: 20 });
    if (moves) {
      expect(await p).toEqual({ ok: true });
      expect(w.apiCalls()).toEqual([`${PRIMARY}/api/x`, `${MIRROR}/api/x`]);
      expect(w.c.currentApiBase()).toBe(MIRROR);
      expect(w.heard).toEqual([MIRROR]);
    } else {
      const e = await p.catch((x: unknown) => x);
      expect(e).toBeInstanceOf(ApiTransportError);
      expect((e as ApiTransportError).phase).toBe(phase);
      expect(w.apiCalls()).toEqual([`${PRIMARY}/api/x`]);
      expect(w.c.currentApiBase()).toBe(PRIMARY);
    }
  });

  it('tries the base in use first, then the others in list order, and fails with the last error', async () => {
    const w = world(failWith('connect'), THIRD);
    const e = await w.c.get('/api/x').catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiTransportError);
    expect(w.apiCalls()).toEqual([`${THIRD}/api/x`, `${PRIMARY}/api/x`, `${MIRROR}/api/x`]);
  });

  it.each([
    ['409', 409, ApiConflictError],
    ['403', 403, ApiStatusError],
    ['500', 500, ApiStatusError],
  ])('a %s never moves on and remembers the base that answered', async (_w, status, type) => {
    const w = world(async (b) => (b === PRIMARY ? Promise.reject(new TypeError('down')) : new Response('{"error":"x"}', { status })));
    const e = await w.c.put('/api/x', {}).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(type);
    expect(w.apiCalls()).toEqual([`${PRIMARY}/api/x`, `${MIRROR}/api/x`]);
    expect(w.c.currentApiBase()).toBe(MIRROR);
  });
});

describe('losing a non-primary base in use', () => {
  it('forgets it and probes at most once in 30 s; a failure at the primary forgets nothing', async () => {
    const w = world(async (b, u) => (u.endsWith('/api/echo') ? ok() : b === MIRROR ? Promise.reject(new TypeError('down')) : ok()), MIRROR);
    expect(await w.c.get('/api/x')).toEqual({ ok: true });
    // the mirror failed: the route was forgotten, the primary answered and is remembered
    expect(w.apiCalls()).toEqual([`${MIRROR}/api/x`, `${PRIMARY}/api/x`]);
    expect(w.heard[0]).toBe(PRIMARY);
    await vi.waitFor(() => expect(w.echoes()).toBe(3));
    await vi.waitFor(() => expect(w.c.currentApiBase()).toBe(PRIMARY));

    // back on the mirror 10 s later: its next failure forgets again but starts no probe
    w.c.rememberBase(MIRROR);
    w.tick(10_000);
    await w.c.get('/api/x');
    expect(w.echoes()).toBe(3);
    w.c.rememberBase(MIRROR);
    w.tick(25_000);
    await w.c.get('/api/x');
    await vi.waitFor(() => expect(w.echoes()).toBe(6));
  });

  it('an unreadable answer at the mirror in use does not forget it', async () => {
    const w = world(async (b) => (b === MIRROR ? new Response('<html>', { status: 200 }) : ok()), MIRROR);
    await w.c.post('/api/x').catch(() => undefined);
    expect(w.c.currentApiBase()).toBe(MIRROR);
    expect(w.echoes()).toBe(0);
  });
});

describe('echo probe', () => {
  it.each([
    ['the primary when it answers, whatever the status', { [PRIMARY]: 503, [MIRROR]: 200, [THIRD]: 200 }, PRIMARY, true],
    ['else the first reachable in list order', { [PRIMARY]: 0, [MIRROR]: 0, [THIRD]: 200 }, THIRD, true],
    ['none: the route is forgotten', { [PRIMARY]: 0, [MIRROR]: 0, [THIRD]: 0 }, PRIMARY, false],
  ])('%s', async (_w, status: Record<string, number>, base, stored) => {
    const w = world(async (b) => (status[b] ? new Response('x', { status: status[b] }) : Promise.reject(new TypeError('down'))), MIRROR);
    await w.c.probeApiBases();
    expect(w.c.currentApiBase()).toBe(base);
    expect(w.local.get('pelbux:apiroute') !== null).toBe(stored);
    expect(w.heard).toEqual([base]);
    const [, init] = w.fetch.mock.calls[0];
    expect(init.cache).toBe('no-store');
  });

  it('asks every base at once and runs one at a time', async () => {
    const releases: (() => void)[] = [];
    const w = world(() => new Promise<Response>((r) => releases.push(() => r(new Response('', { status: 200 })))));
    const first = w.c.probeApiBases();
    void w.c.probeApiBases();
    expect(w.echoes()).toBe(3);
    for (const r of releases) r();
    await first;
    expect(w.echoes()).toBe(3);
  });
});
