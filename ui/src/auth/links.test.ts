import { describe, expect, it, vi } from 'vitest';

import { memoryStorage } from '../storage/kv';
import { createSettings } from '../storage/settings';
import { createAuthStore } from '../stores/auth';
import { createLinkSignIn } from './links';

class Status extends Error {
  constructor(readonly status: number) {
    super(`HTTP ${status}`);
  }
}

// A signed-out page with a secret store, and the service's profiles by token.
function world(opts: { secret?: string | null; profiles?: Record<string, unknown> } = {}) {
  const state = { secret: opts.secret ?? null };
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === 'secret_get_token') return state.secret;
    if (cmd === 'secret_set_token') return void (state.secret = String(args?.token));
    if (cmd === 'secret_clear_token') return void (state.secret = null);
    throw `command ${cmd} not found`;
  });
  const auth = createAuthStore({
    invoke: invoke as never as <T>(c: string, a?: Record<string, unknown>) => Promise<T>,
    settings: createSettings(memoryStorage(), memoryStorage()),
  });
  const asked: string[] = [];
  const profiles = opts.profiles ?? { 'tok-a': { username: 'alice', email: 'a@x' }, 'tok-m': { email: 'mail@x' }, 'tok-n': {} };
  const links = createLinkSignIn({
    auth,
    storedToken: async () => state.secret,
    profileOf: async (token) => {
      asked.push(token);
      if (token in profiles) return profiles[token];
      throw new Status(401);
    },
    text: (k) => k,
  });
  const stored = () => invoke.mock.calls.filter((c) => c[0] === 'secret_set_token').map((c) => c[1]?.token);
  return { auth, links, asked, state, stored, pending: () => links.store.getState().pending, error: () => links.store.getState().error };
}

describe('a sign-in link while signed out', () => {
  it.each([
    ['the username', 'tok-a', 'alice'],
    ['the e-mail without a username', 'tok-m', 'mail@x'],
    ['a plain word without either', 'tok-n', 'user'],
  ])('is offered with %s and taken only on the user\'s word', async (_w, token, name) => {
    const w = world();
    w.links.take(`pelbux://auth?token=${token}`);
    await vi.waitFor(() => expect(w.pending()).toEqual({ token, name }));
    // Nothing is held or stored while the user has not answered.
    expect(w.auth.getState().token).toBeNull();
    expect(w.stored()).toEqual([]);
    w.links.confirm();
    await vi.waitFor(() => expect(w.auth.getState().token).toBe(token));
    expect(w.stored()).toEqual([token]);
    expect(w.pending()).toBeNull();
  });

  it('a dismissed offer takes nothing; a newer link replaces an older one', async () => {
    const w = world();
    w.links.take('pelbux://auth?token=tok-a');
    await vi.waitFor(() => expect(w.pending()?.token).toBe('tok-a'));
    w.links.dismiss();
    expect(w.pending()).toBeNull();
    w.links.take(['pelbux://auth?token=tok-a', 'pelbux://auth?token=tok-m']);
    await vi.waitFor(() => expect(w.pending()?.token).toBe('tok-m'));
    w.links.dismiss();
    await new Promise((r) => setTimeout(r, 10));
    expect(w.auth.getState().token).toBeNull();
    expect(w.stored()).toEqual([]);
  });

  it('a token the service refuses is reported and never offered', async () => {
    const w = world();
    w.links.take('pelbux://auth?token=ATTACKER');
    await vi.waitFor(() => expect(w.error()).toBe('linkSignInInvalid'));
    expect(w.pending()).toBeNull();
    expect(w.auth.getState().token).toBeNull();
  });

  it('the window\'s own hand-over (the token already in the secret store) is taken at once', async () => {
    const w = world({ secret: 'tok-a' });
    w.links.take('pelbux://auth?token=tok-a');
    await vi.waitFor(() => expect(w.auth.getState().token).toBe('tok-a'));
    expect(w.asked).toEqual([]);
    expect(w.pending()).toBeNull();
  });

  it('a session that begins another way ends the offer; while signed in nothing is asked', async () => {
    const w = world();
    w.links.take('pelbux://auth?token=tok-a');
    await vi.waitFor(() => expect(w.pending()).not.toBeNull());
    await w.auth.getState().setToken('device-code-token');
    expect(w.pending()).toBeNull();
    w.links.take('pelbux://auth?token=tok-m');
    await new Promise((r) => setTimeout(r, 10));
    expect(w.asked).toEqual(['tok-a']);
    expect(w.auth.getState().token).toBe('device-code-token');
  });
});
