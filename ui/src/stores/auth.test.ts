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
