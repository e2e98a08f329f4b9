import { describe, expect, it, vi } from 'vitest';

import { memoryStorage } from '../storage/kv';
import { createSettings } from '../storage/settings';
import { createAuthStore } from '../stores/auth';
import { createLinkSignIn } from './links';
import { isBearerToken, TOKEN_MAX_LENGTH } from './token';

// The same table as the backend's secret_set_token check.
const TOKENS: Array<[string, unknown, boolean]> = [
  ['a JWT', 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl', true],
  ['base64 with padding', 'ab+/cd==', true],
  ['the service test token', 'test-token', true],
  ['unreserved characters', 'a-b.c_d~e', true],
  ['one character', 'x', true],
  ['the longest', 'a'.repeat(TOKEN_MAX_LENGTH), true],
  ['one too long', 'a'.repeat(TOKEN_MAX_LENGTH + 1), false],
  ['empty', '', false],
  ['a line break (a decoded %0A)', 'tok\nX-Injected: 1', false],
  ['a trailing line break', 'tok\n', false],
  ['a carriage return', 'tok\r', false],
  ['a space', 'Bearer tok', false],
  ['a quote', 'tok"', false],
  ['padding inside', 'ab=cd', false],
  ['a non-ASCII letter', 'токен', false],
  ['a NUL', 'tok\u0000', false],
  ['not a text', 42, false],
];

describe('bearer token shape', () => {
  it.each(TOKENS)('%s', (_w, text, ok) => expect(isBearerToken(text)).toBe(ok));
});

function world(local: Record<string, string> = {}, secret: string | null = null) {
  const state = { secret };
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === 'secret_get_token') return state.secret;
    if (cmd === 'secret_set_token') return void (state.secret = String(args?.token));
    if (cmd === 'secret_clear_token') return void (state.secret = null);
    throw `command ${cmd} not found`;
  });
  const storage = memoryStorage(local);
  const auth = createAuthStore({
    invoke: invoke as never as <T>(c: string, a?: Record<string, unknown>) => Promise<T>,
    settings: createSettings(storage, memoryStorage()),
  });
  return { auth, state, storage, sets: () => invoke.mock.calls.filter((c) => c[0] === 'secret_set_token') };
}

describe('tokens of the wrong shape are never held or stored', () => {
  it('a planted legacy token leaves local storage but is not moved; the stored one stays', async () => {
    const w = world({ pelbux_token: 'evil\nline' }, 'kept-token');
    await w.auth.getState().loadToken();
    expect(w.sets()).toHaveLength(0);
    expect(w.state.secret).toBe('kept-token');
    expect(w.auth.getState().token).toBe('kept-token');
    expect(w.storage.dump()).toEqual({});
  });

  it('a stored token of the wrong shape counts as none', async () => {
    const w = world({}, 'bad token');
    await w.auth.getState().loadToken();
    expect(w.auth.getState().token).toBeNull();
  });

  it('a sign-in link whose decoded token holds a line break is never asked about; a good one is offered', async () => {
    const w = world();
    const asked: string[] = [];
    const links = createLinkSignIn({
      auth: w.auth,
      storedToken: async () => null,
      profileOf: async (token) => (asked.push(token), { username: 'u' }),
      text: (k) => k,
    });
    links.take('pelbux://auth?token=abc%0D%0A');
    links.take(['pelbux://auth?token=abc%0AX-Injected%3A%201', 'pelbux://auth?token=a%20b']);
    await vi.waitFor(() => expect(asked).toEqual([]));
    links.take('pelbux://auth?token=good.token');
    await vi.waitFor(() => expect(links.store.getState().pending).toEqual({ token: 'good.token', name: 'u' }));
    expect(asked).toEqual(['good.token']);
    links.confirm();
    await vi.waitFor(() => expect(w.auth.getState().token).toBe('good.token'));
    expect(w.state.secret).toBe('good.token');
    expect(w.sets()).toHaveLength(1);
  });

  it('a token from the service of the wrong shape changes nothing', async () => {
    const w = world();
    await w.auth.getState().setToken('ok-token');
    await w.auth.getState().setToken('x'.repeat(TOKEN_MAX_LENGTH + 1));
    await w.auth.getState().setToken('new\ntoken');
    expect(w.auth.getState().token).toBe('ok-token');
    expect(w.sets().map((c) => c[1])).toEqual([{ token: 'ok-token' }]);
  });
});
