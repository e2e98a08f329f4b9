import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createApiClient } from '../api/client';
import { ApiConflictError, ApiStatusError } from '../api/errors';
import { memoryStorage } from '../storage/kv';
import { presetsRequest, SIGN_IN_NEEDED } from './request';
import { createPresets, type LocalValues } from './store';

const ME = 'dev-me';

function world(opts: { save?: boolean; apply?: boolean; token?: string | null } = {}) {
  let local: LocalValues = {
    pinnedServerIds: ['a'], serverView: 'list', pingAutoRefresh: false, autoConnect: false, autoUpdate: true, locale: 'ru',
  };
  let token: string | null = opts.token === undefined ? 't' : opts.token;
  const tokenListeners: (() => void)[] = [];
  const localListeners = new Set<() => void>();
  const changed = () => localListeners.forEach((f) => f());
  let rulesRev = 2;
  const refetchRules = vi.fn();
  const server = { get: [] as unknown[], put: [] as unknown[] };
  const request = vi.fn(async (method: 'GET' | 'PUT', body?: unknown) => {
    const queue = method === 'GET' ? server.get : server.put;
    const next = queue.length > 1 ? queue.shift() : queue[0];
    if (next instanceof Error) throw next;
    return typeof next === 'function' ? (next as (b: unknown) => unknown)(body) : next;
  });
  const p = createPresets({
    request,
    token: () => token,
    onTokenChange: (fn) => (tokenListeners.push(fn), () => undefined),
    onLocalChange: (fn) => (localListeners.add(fn), () => void localListeners.delete(fn)),
    deviceId: () => ME,
    readLocal: () => ({ ...local }),
    applyLocal: (f, v) => ((local = { ...local, [f]: v }), changed()),
    rulesRev: () => rulesRev,
    refetchRules,
    flags: { save: () => opts.save ?? true, setSave: () => undefined, apply: () => opts.apply ?? true, setApply: () => undefined },
  });
  return {
    p, server, request, refetchRules,
    local: () => local,
    setLocal: (o: Partial<LocalValues>) => ((local = { ...local, ...o }), changed()),
    setRulesRev: (n: number) => ((rulesRev = n), changed()),
    setToken: (t: string | null) => ((token = t), tokenListeners.forEach((f) => f())),
    puts: () => request.mock.calls.filter(([m]) => m === 'PUT').map(([, b]) => b as Record<string, any>),
  };
}

const other = (payload: Record<string, unknown> | undefined, updatedAt = '2026-01-02T03:04:05Z', deviceId = 'dev-other') =>
  ({ payload, deviceId, updatedAt });

describe('presets: applying and the baseline', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("applies another device's valid, differing fields and marks it; no push follows", async () => {
    const w = world();
    w.server.get.push(other({ pinnedServerIds: ['b', '', 'b', 3, 'c'], serverView: 'tiles', pingAutoRefresh: true, autoConnect: 'yes', autoUpdate: true, locale: 'en', tunnelRulesRev: 5 }));
    await w.p.pull();
    expect(w.local()).toEqual({ pinnedServerIds: ['b', 'c'], serverView: 'list', pingAutoRefresh: true, autoConnect: false, autoUpdate: true, locale: 'en' });
    expect(w.p.store.getState()).toMatchObject({ appliedFromOther: true, status: 'idle', updatedAt: '2026-01-02T03:04:05Z' });
    expect(w.refetchRules).toHaveBeenCalledTimes(1);
    expect(JSON.parse(w.p.baseline()!)).toMatchObject({ version: 1, tunnelRulesRev: 5, locale: 'en' });
    await w.p.push();
    expect(w.puts()).toHaveLength(0);
    w.p.store.getState().dismissApplied();
    expect(w.p.store.getState().appliedFromOther).toBe(false);
  });

  it('never applies its own record, nor anything with applying off, but takes updatedAt', async () => {
    const cases = [
      { w: world(), rec: other({ locale: 'en', autoConnect: true }, 'U1', ME) },
      { w: world({ apply: false }), rec: other({ locale: 'en' }, 'U1') },
    ];
    for (const { w, rec } of cases) {
      w.server.get.push(rec);
      await w.p.pull();
      expect(w.local().locale).toBe('ru');
      expect(w.p.store.getState()).toMatchObject({ appliedFromOther: false, updatedAt: 'U1' });
    }
  });

  it('a record without payload clears the baseline and pushes at once', async () => {
    const w = world();
    w.server.get.push({ updatedAt: null });
    w.server.put.push({ updatedAt: 'U2' });
    await w.p.pull();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.puts()).toEqual([
      { payload: { version: 1, pinnedServerIds: ['a'], serverView: 'list', pingAutoRefresh: false, autoConnect: false, autoUpdate: true, locale: 'ru', tunnelRulesRev: 2 }, deviceId: ME, updatedAt: null },
    ]);
    expect(w.p.store.getState()).toMatchObject({ status: 'saved', updatedAt: 'U2' });
  });

  it('a 409 on push applies the service record and leaves the local change unsent until the next difference', async () => {
    const w = world();
    w.server.get.push(other({ locale: 'ru' }, 'U1', ME));
    await w.p.pull();
    w.setLocal({ autoConnect: true });
    w.server.put.push(new ApiConflictError(other({ autoUpdate: false }, 'U3')), { updatedAt: 'U4' });
    await w.p.push();
    expect(w.p.store.getState()).toMatchObject({ status: 'idle', updatedAt: 'U3', appliedFromOther: true });
    expect(w.local()).toMatchObject({ autoConnect: true, autoUpdate: false });
    await w.p.push();
    expect(w.puts()).toHaveLength(1);
    w.setLocal({ serverView: 'grid' });
    await w.p.push();
    expect(w.puts()[1]).toMatchObject({ updatedAt: 'U3', payload: { serverView: 'grid', autoConnect: true } });
    w.server.put[0] = new ApiStatusError(500, 'x');
    w.setLocal({ serverView: 'list' });
    await w.p.push();
    expect(w.p.store.getState().status).toBe('error');
  });

  it('a pull failure is an error; nothing is asked without a token', async () => {
    const w = world();
    w.server.get.push(new Error('down'));
    await w.p.pull();
    expect(w.p.store.getState().status).toBe('error');
    const signedOut = world({ token: null });
    await signedOut.p.pull();
    await signedOut.p.push();
    expect(signedOut.request).not.toHaveBeenCalled();
  });
});

describe('presets: triggers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('pulls at load, pushes 1.5 s after a difference found by the 4 s check, pulls every 60 s', async () => {
    const w = world();
    w.server.get.push(other({ locale: 'ru' }, 'U1', ME));
    w.server.put.push({ updatedAt: 'U9' });
    const stop = w.p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.request).toHaveBeenCalledTimes(1);
    w.setLocal({ autoUpdate: false });
    await vi.advanceTimersByTimeAsync(4_000 + 1_499);
    expect(w.puts()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.puts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000 - 5_500);
    expect(w.request.mock.calls.filter(([m]) => m === 'GET')).toHaveLength(2);
    stop();
  });

  it('an unchanged page keeps no 4 s timer; a change is found at the next tick of the 4 s grid', async () => {
    const w = world();
    w.server.get.push(other({ locale: 'ru' }, 'U1', ME));
    w.server.put.push({ updatedAt: 'U9' });
    const stop = w.p.start();
    await vi.advanceTimersByTimeAsync(4_000 * 5);
    // Only the 60 s pull is left while nothing changes.
    expect(vi.getTimerCount()).toBe(1);
    // A change 1 s into a 4 s step is compared at the end of that step (20 s + 4 s), then pushed 1.5 s later.
    await vi.advanceTimersByTimeAsync(1_000);
    w.setLocal({ serverView: 'grid' });
    await vi.advanceTimersByTimeAsync(3_000 + 1_499);
    expect(w.puts()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.puts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(vi.getTimerCount()).toBe(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a push that fails is tried again at every 4 s tick until one goes through', async () => {
    const w = world();
    w.server.get.push(other({ locale: 'ru' }, 'U1', ME));
    w.server.put.push(new ApiStatusError(500, ''), new ApiStatusError(500, ''), { updatedAt: 'U9' });
    const stop = w.p.start();
    await vi.advanceTimersByTimeAsync(0);
    w.setLocal({ autoConnect: true });
    await vi.advanceTimersByTimeAsync(4_000 + 1_500);
    expect(w.puts()).toHaveLength(1);
    expect(w.p.store.getState().status).toBe('error');
    await vi.advanceTimersByTimeAsync(4_000 * 2);
    expect(w.puts()).toHaveLength(3);
    expect(w.p.store.getState().status).toBe('saved');
    await vi.advanceTimersByTimeAsync(4_000 * 3);
    expect(w.puts()).toHaveLength(3);
    expect(vi.getTimerCount()).toBe(1);
    stop();
  });

  it('with applying off the 60 s pull stops once a baseline exists; with saving off no PUT is sent', async () => {
    const w = world({ apply: false, save: false });
    w.server.get.push({ updatedAt: null }, other({ locale: 'en' }, 'U1'));
    const stop = w.p.start();
    await vi.advanceTimersByTimeAsync(60_000); // no baseline yet: the pull runs
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(w.request.mock.calls.filter(([m]) => m === 'GET')).toHaveLength(2);
    expect(w.puts()).toHaveLength(0);
    stop();
  });

  it('a new token resets the state and pulls', async () => {
    const w = world();
    w.server.get.push(other({ locale: 'en' }, 'U1'));
    const stop = w.p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.p.store.getState().appliedFromOther).toBe(true);
    w.setToken(null);
    expect(w.p.store.getState()).toMatchObject({ appliedFromOther: false, updatedAt: null, status: 'idle' });
    expect(w.p.baseline()).toBeUndefined();
    w.setToken('t2');
    await vi.advanceTimersByTimeAsync(0);
    expect(w.request).toHaveBeenCalledTimes(2);
    stop();
  });
});

describe('presets request loop', () => {
  const bases = ['http://a', 'http://b'];
  const client = { currentApiBase: () => 'http://a', rememberBase: vi.fn(), loseRoute: vi.fn(), headers: () => ({}) };

  it('fails without a token before any request', async () => {
    const f = vi.fn();
    await expect(presetsRequest({ bases, client, fetch: f, token: () => null })('GET')).rejects.toThrow(SIGN_IN_NEEDED);
    expect(f).not.toHaveBeenCalled();
  });

  it('moves on after every transport failure, also for PUT, and reads a 409 as a record', async () => {
    const f = vi
      .fn()
      .mockRejectedValueOnce(new TypeError('refused'))
      .mockResolvedValueOnce(new Response('{"updatedAt":"x"}', { status: 409 }));
    const req = presetsRequest({ bases, client, fetch: f, token: () => 't' });
    const err = await req('PUT', { payload: {} }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiConflictError);
    expect((err as ApiConflictError).body).toEqual({ updatedAt: 'x' });
    expect(f.mock.calls.map(([u]) => u)).toEqual(['http://a/api/presets', 'http://b/api/presets']);
    expect(client.rememberBase).toHaveBeenCalledWith('http://b');
  });

  it('a mirror in use that does not answer is forgotten and every base is asked again', async () => {
    const now = 5_000_000;
    const local = memoryStorage({ 'pelbux:apiroute': JSON.stringify({ base: 'http://b', at: now - 1_000 }) });
    const f = vi.fn(async (url: string) => {
      if (url.endsWith('/api/echo')) return new Response('{}', { status: 200 });
      if (url.startsWith('http://b/')) throw new TypeError('refused');
      return new Response('{"updatedAt":"u"}', { status: 200 });
    });
    const real = createApiClient({ bases, fetch: f as never, token: () => 't', local, now: () => now });
    const req = presetsRequest({ bases, client: real, fetch: f as never, token: () => 't' });
    await expect(req('GET')).resolves.toEqual({ updatedAt: 'u' });
    await vi.waitFor(() => expect(f.mock.calls.filter(([u]) => u.endsWith('/api/echo'))).toHaveLength(2));
    expect(f.mock.calls.map(([u]) => u).filter((u) => !u.endsWith('/api/echo'))).toEqual(['http://b/api/presets', 'http://a/api/presets']);
    // The primary answered the echo: it is the base in use again.
    await vi.waitFor(() => expect(real.currentApiBase()).toBe('http://a'));
  });
});
