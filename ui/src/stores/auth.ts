// The session: the token and the signed-in user. The token at rest lives only in the desktop's
// secret store, reached through the backend; when that store fails, the token lives in memory
// for this run. It is never written to local or session storage and never logged.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { invoke as bridgeInvoke } from '../bridge';
import { settings as defaultSettings, type Settings } from '../storage/settings';

export interface AuthState {
  token: string | null;
  user: Record<string, unknown> | null;
  // Whether the start-up read of the secret store has finished.
  loaded: boolean;
  loadToken(): Promise<void>;
  setToken(token: string): Promise<void>;
  signOut(): Promise<void>;
  setUser(user: Record<string, unknown> | null): void;
}

export interface AuthDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  settings: Settings;
}

export function createAuthStore(deps: AuthDeps): StoreApi<AuthState> {
  // The secret store's answer to a write; a failure only means the token stays in memory.
  const keep = async (token: string) => {
    try {
      await deps.invoke('secret_set_token', { token });
    } catch {
      // held in memory for this run
    }
  };
  return createStore<AuthState>((set, get) => ({
    token: null,
    user: null,
    loaded: false,

    async loadToken() {
      // A clear token of an older installation leaves local storage before anything can fail.
      const legacy = deps.settings.takeLegacyToken();
      let stored: string | null = null;
      try {
        const v = await deps.invoke<unknown>('secret_get_token');
        stored = typeof v === 'string' && v !== '' ? v : null;
      } catch {
        // no secret store: signed out unless a legacy token moves into memory
      }
      if (legacy !== undefined) await keep(legacy);
      const token = legacy ?? stored;
      // A sign-in that finished while the store was being read wins.
      if (get().token === null) set({ token });
      set({ loaded: true });
    },

    async setToken(token) {
      set({ token });
      await keep(token);
    },

    async signOut() {
      set({ token: null, user: null });
      deps.settings.setUser(null);
      try {
        await deps.invoke('secret_clear_token');
      } catch {
        // nothing more to do: the token is gone from this run
      }
    },

    setUser(user) {
      deps.settings.setUser(user);
      set({ user });
    },
  }));
}

export const AuthStore = createAuthStore({ invoke: bridgeInvoke, settings: defaultSettings });
