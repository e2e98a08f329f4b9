import { describe, expect, it, vi } from 'vitest';

import { memoryStorage } from '../storage/kv';
import { createSettings } from '../storage/settings';
import { createAuthStore } from './auth';

// A secret store behind the bridge; `broken` makes every secret command fail.
function backend({ secret = null as string | null, broken = false } = {}) {
  const state = { secret };
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    if (broken) throw 'Secret Service unavailable';
    if (cmd === 'secret_get_token') return state.secret;
    if (cmd === 'secret_set_token') return void (state.secret = String(args?.token));
    if (cmd === 'secret_clear_token') return void (state.secret = null);
    throw `command ${cmd} not found`;
  });
  return { state, invoke: invoke as never as <T>(c: string, a?: Record<string, unknown>) => Promise<T>, calls: invoke.mock.calls };
}

describe('the token at rest', () => {
  it.each([
    // stored secret, legacy clear token, store broken → token in memory, secret afterwards
    [null, undefined, false, null, null],
    ['kept', undefined, false, 'kept', 'kept'],
    [null, 'legacy', false, 'legacy', 'legacy'],
    ['older', 'legacy', false, 'legacy', 'legacy'],
    [null, undefined, true, null, null],
    [null, 'legacy', true, 'legacy', null],
  ] as const)('secret %s, legacy %s, broken %s → %s', async (secret, legacy, broken, token, after) => {
    const b = backend({ secret, broken });
    const local = memoryStorage(legacy ? { pelbux_token: legacy } : {});
    const session = memoryStorage();
    const store = createAuthStore({ invoke: b.invoke, settings: createSettings(local, session) });
    await store.getState().loadToken();
    expect(store.getState().token).toBe(token);
    expect(store.getState().loaded).toBe(true);
    expect(b.state.secret).toBe(after);
    // Never a clear token left behind, wherever the store failed.
    expect(local.dump()).toEqual({});
    expect(session.dump()).toEqual({});
  });

  it('sends a new token to the secret store and clears it at sign-out', async () => {
    const b = backend();
    const local = memoryStorage({ pelbux_user: '{"id":"u"}' });
    const store = createAuthStore({ invoke: b.invoke, settings: createSettings(local, memoryStorage()) });
    await store.getState().setToken('fresh');
    expect(b.state.secret).toBe('fresh');
    expect(JSON.stringify(local.dump())).not.toContain('fresh');
    await store.getState().signOut();
    expect(store.getState().token).toBeNull();
    expect(b.state.secret).toBeNull();
    expect(local.get('pelbux_user')).toBeNull();
  });

  it('keeps a new token in memory when the secret store fails', async () => {
    const b = backend({ broken: true });
    const local = memoryStorage();
    const store = createAuthStore({ invoke: b.invoke, settings: createSettings(local, memoryStorage()) });
    await store.getState().setToken('fresh');
    expect(store.getState().token).toBe('fresh');
    expect(local.dump()).toEqual({});
    await expect(store.getState().signOut()).resolves.toBeUndefined();
  });

  it('does not let a late start-up read undo a sign-in that finished first', async () => {
    let answer!: (v: string | null) => void;
    const invoke = vi.fn((cmd: string) =>
      cmd === 'secret_get_token' ? new Promise((r) => (answer = r)) : Promise.resolve(null),
    ) as never;
    const store = createAuthStore({ invoke, settings: createSettings(memoryStorage(), memoryStorage()) });
    const loading = store.getState().loadToken();
    await store.getState().setToken('signed-in-now');
    answer(null);
    await loading;
    expect(store.getState().token).toBe('signed-in-now');
  });
});

describe('the session and its profile', () => {
  function session(profile: (token: string | null) => Promise<unknown>) {
    const b = backend();
    const local = memoryStorage({ 'pelbux:appliedrev': 'r1' });
    let store: ReturnType<typeof createAuthStore>;
    store = createAuthStore({
      invoke: b.invoke,
      settings: createSettings(local, memoryStorage()),
      profile: () => profile(store.getState().token),
    });
    return { store, local, b };
  }

  it('takes only the profile of the token still held', async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    const { store, local } = session((t) => new Promise((r) => (pending[t!] = r)));
    const first = store.getState().setToken('one');
    const second = store.getState().setToken('two');
    expect(store.getState().loading).toBe(true);
    pending.two({ username: 'second' });
    await second;
    pending.one({ username: 'first' });
    await first;
    expect(store.getState().user).toEqual({ username: 'second' });
    expect(JSON.parse(local.get('pelbux_user')!)).toEqual({ username: 'second' });
    expect(store.getState().loading).toBe(false);
  });

  it.each([
    ['a 401 signs out', Object.assign(new Error('unauthorized'), { status: 401 }), null],
    ['a 500 keeps the token', Object.assign(new Error('HTTP 500'), { status: 500 }), 'tok'],
    ['a lost connection keeps the token', new Error('network error'), 'tok'],
  ])('setToken: %s', async (_w, err, token) => {
    const { store, b } = session(() => Promise.reject(err));
    await store.getState().setToken('tok');
    expect(store.getState().token).toBe(token);
    expect(store.getState().loading).toBe(false);
    expect(b.state.secret).toBe(token);
  });

  it('hydrate fills the user, runs once at a time and signs out on a 401', async () => {
    let calls = 0;
    let answer: unknown = { username: 'u' };
    const { store } = session(async () => {
      calls++;
      if (answer instanceof Error) throw answer;
      return answer;
    });
    await store.getState().hydrate();
    expect(calls).toBe(0); // no token, nothing asked
    await store.getState().setToken('tok');
    store.setState({ user: null });
    await Promise.all([store.getState().hydrate(), store.getState().hydrate()]);
    expect(calls).toBe(2);
    expect(store.getState().user).toEqual({ username: 'u' });
    answer = Object.assign(new Error('unauthorized'), { status: 401 });
    await store.getState().hydrate();
    expect(store.getState().token).toBeNull();
  });

  it("logout forgets the session and the applied revision and runs the other stores' steps", async () => {
    const { onLogout } = await import('./auth');
    const step = vi.fn();
    const stop = onLogout(step);
    const { store, local, b } = session(async () => ({ username: 'u' }));
    await store.getState().setToken('tok');
    await store.getState().logout();
    stop();
    expect(step).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ token: null, user: null });
    expect(local.dump()).toEqual({});
    expect(b.state.secret).toBeNull();
  });
});
