// The session: the token and the signed-in user. The token at rest lives only in the desktop's
// secret store, reached through the backend; when that store fails, the token lives in memory
// for this run. It is never written to local or session storage and never logged.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { invoke as bridgeInvoke } from '../bridge';
import { bindSessionToken, ep } from '../api';
import { isBearerToken } from '../auth/token';
import { K } from '../storage/keys';
import { settings as defaultSettings, type Settings } from '../storage/settings';

export interface AuthState {
  token: string | null;
  user: Record<string, unknown> | null;
  // Whether the start-up read of the secret store has finished.
  loaded: boolean;
  // True while a new token's profile is being fetched.
  loading: boolean;
  loadToken(): Promise<void>;
  setToken(token: string): Promise<void>;
  hydrate(): Promise<void>;
  logout(): Promise<void>;
  signOut(): Promise<void>;
  setUser(user: Record<string, unknown> | null): void;
}

export interface AuthDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  settings: Settings;
  // The profile of the token held now (8 s); absent, a new token is only stored.
  profile?: () => Promise<unknown>;
}

// Other stores' parts of a sign-out (applied revision, current path, link telemetry, a
// scheduled reconnect) register here; the tunnel itself is never touched.
const logoutSteps = new Set<() => void>();
export function onLogout(step: () => void): () => void {
  logoutSteps.add(step);
  return () => void logoutSteps.delete(step);
}

function isUnauthorized(e: unknown): boolean {
  return e instanceof Error && (e as { status?: unknown }).status === 401;
}

function asUser(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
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
  let hydrating = false;
  return createStore<AuthState>((set, get) => ({
    token: null,
    user: null,
    loaded: false,
    loading: false,

    async loadToken() {
      // A clear token of an older installation leaves local storage before anything can fail.
      // It leaves in any case; only a token of the right shape moves on.
      const taken = deps.settings.takeLegacyToken();
      const legacy = isBearerToken(taken) ? taken : undefined;
      let stored: string | null = null;
      try {
        const v = await deps.invoke<unknown>('secret_get_token');
        stored = isBearerToken(v) ? v : null;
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
      // From a sign-in link or the service: nothing of another shape is held or stored.
      if (!isBearerToken(token)) return;
      set({ token, loading: true });
      void keep(token);
      if (!deps.profile) return set({ loading: false });
      try {
        const user = asUser(await deps.profile());
        // Only the answer for the token still held counts.
        if (get().token !== token) return;
        if (user) get().setUser(user);
        set({ loading: false });
      } catch (e) {
        if (get().token !== token) return;
        if (isUnauthorized(e)) await get().logout();
        set({ loading: false });
      }
    },

    async hydrate() {
      const token = get().token;
      if (!token || hydrating || !deps.profile) return;
      hydrating = true;
      try {
        const user = asUser(await deps.profile());
        if (user && get().token === token) get().setUser(user);
      } catch (e) {
        if (isUnauthorized(e) && get().token === token) await get().logout();
      } finally {
        hydrating = false;
      }
    },

    async logout() {
      deps.settings.local.remove(K.appliedRev);
      for (const step of [...logoutSteps]) {
        try {
          step();
        } catch {
          // one store's fault does not keep the session
        }
      }
      await get().signOut();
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

export const AuthStore = createAuthStore({ invoke: bridgeInvoke, settings: defaultSettings, profile: () => ep.profile() });
bindSessionToken(() => AuthStore.getState().token);
