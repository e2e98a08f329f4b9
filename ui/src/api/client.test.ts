import { describe, expect, it, vi } from 'vitest';

import { memoryStorage } from '../storage/kv';
import { createApiClient } from './client';
import { ApiConflictError, ApiStatusError, ApiTransportError } from './errors';

const PRIMARY = 'https://api.pelbux.example';
const MIRROR = 'https://api2.pelbux.example';

function client({ reply, token = null as string | null, local = memoryStorage(), now = 1_000_000 }: {
  reply: (url: string, init: RequestInit) => Promise<Response>;
  token?: string | null;
  local?: ReturnType<typeof memoryStorage>;
  now?: number;
}) {
  const fetch = vi.fn(reply);
  const c = createApiClient({ bases: [PRIMARY, MIRROR], fetch: fetch as never, token: () => token, local, now: () => now });
  return { c, fetch, local };
}

const json = (status: number, body: unknown) => async () => new Response(body === undefined ? null : JSON.stringify(body), { status });

describe('apiRequest', () => {
  it('sends JSON with the Bearer header while a token is held, and parses the answer', async () => {
    const { c, fetch } = client({ reply: json(200, { ok: 1 }), token: 'tok' });
    expect(await c.post('/api/x', { a: 1 })).toEqual({ ok: 1 });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${PRIMARY}/api/x`);
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
    expect(init.body).toBe('{"a":1}');
    const anon = client({ reply: json(200, {}) });
    await anon.c.get('/api/y');
    expect(anon.fetch.mock.calls[0][1].headers).toEqual({ 'Content-Type': 'application/json' });
    expect(anon.fetch.mock.calls[0][1].body).toBeUndefined();
  });

  it.each([
    ['409 with a body', json(409, { rev: 7 }), (e: unknown) => e instanceof ApiConflictError && (e.body as { rev: number }).rev === 7 && e.message === 'conflict'],
    ['409 without JSON', async () => new Response('nope', { status: 409 }), (e: unknown) => e instanceof ApiConflictError && JSON.stringify(e.body) === '{}'],
    ['an error field', json(403, { error: 'Подписка истекла' }), (e: unknown) => e instanceof ApiStatusError && e.status === 403 && e.message === 'Подписка истекла'],
    ['no error field', json(500, { oops: 1 }), (e: unknown) => e instanceof ApiStatusError && e.message === 'HTTP 500'],
    ['a non-JSON error', async () => new Response('<html>', { status: 502 }), (e: unknown) => e instanceof ApiStatusError && e.message === 'HTTP 502'],
    ['a non-JSON success', async () => new Response('<html>', { status: 200 }), (e: unknown) => e instanceof ApiTransportError && e.phase === 'response'],
    ['a failed send', async () => { throw new TypeError('Failed to fetch'); }, (e: unknown) => e instanceof ApiTransportError && e.phase === 'connect' && e.message === 'Failed to fetch'],
  ])('fails on %s with the right error', async (_what, reply, check) => {
    const { c } = client({ reply });
    const err = await c.get('/api/x').catch((e: unknown) => e);
    expect(check(err)).toBe(true);
  });

  it('answers nothing for 204 and reports a time-out as phase "timeout"', async () => {
    expect(await client({ reply: json(204, undefined) }).c.del('/api/x')).toBeUndefined();
    const hang = (_u: string, init: RequestInit) =>
      new Promise<Response>((_r, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    const err = await client({ reply: hang }).c.get('/api/x', { timeoutMs: 10 }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiTransportError);
    expect((err as ApiTransportError).phase).toBe('timeout');
  });
});

describe('base in use', () => {
  it.each([
    ['no memory', undefined, PRIMARY],
    ['the mirror, fresh', { base: MIRROR, at: 1_000_000 - 60_000 }, MIRROR],
    ['the mirror, an hour old', { base: MIRROR, at: 1_000_000 - 3_600_000 }, PRIMARY],
    ['a base not in the list', { base: 'https://evil.example', at: 1_000_000 }, PRIMARY],
    ['a time that is not a number', { base: MIRROR, at: '1000000' }, PRIMARY],
  ])('%s', (_what, memory, base) => {
    const local = memoryStorage(memory ? { 'pelbux:apiroute': JSON.stringify(memory) } : {});
    const { c } = client({ reply: json(200, {}), local });
    expect(c.currentApiBase()).toBe(base);
    expect(c.isMirrorActive()).toBe(base !== PRIMARY);
  });

  it('requests go to the base in use and the listeners hear every change', async () => {
    const local = memoryStorage({ 'pelbux:apiroute': JSON.stringify({ base: MIRROR, at: 999_000 }) });
    const { c, fetch } = client({ reply: json(200, {}), local });
    const heard: string[] = [];
    const stop = c.onApiRouteChange((b) => heard.push(b));
    await c.get('/api/x');
    expect(fetch.mock.calls[0][0]).toBe(`${MIRROR}/api/x`);
    c.forgetRoute();
    expect(c.currentApiBase()).toBe(PRIMARY);
    c.rememberBase(MIRROR);
    stop();
    c.forgetRoute();
    expect(heard).toEqual([MIRROR, PRIMARY, MIRROR]);
  });
});
