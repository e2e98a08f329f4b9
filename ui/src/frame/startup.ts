// What the frame runs at start and on its triggers, one seam per store. The stores of sign-in,
// the server list and the connect flow put their own routines here; until then each seam does
// nothing, so the frame's order and triggers are already in place.
import { probeApiBases } from '../api';
import { registerDevice, startHeartbeat } from '../auth/devices';
import { subscribeSignInLinks } from '../auth/links';
import { settings } from '../storage/settings';
import { AuthStore } from '../stores/auth';

let heartbeat: (() => void) | undefined;

export const startup = {
  // Step 2: find a reachable API base, read the stored session, ask the tunnel state once.
  probeApiBases,
  // The profile stored with the session counts at once; the service's copy replaces it (and a
  // 401 there ends the session).
  hydrate: async (): Promise<void> => {
    const a = AuthStore.getState();
    if (!a.token) return;
    const stored = settings.user();
    if (!a.user && stored) a.setUser(stored);
    await a.hydrate();
  },
  checkStatus: async (): Promise<void> => {},
  // Step 3: the sign-in links handed over by the backend.
  subscribeSignInLinks: async (): Promise<void> => void (await subscribeSignInLinks()),
  // Step 4: the account data (servers, key) and, once per page life, the device registration.
  loadData: async (_opts?: { force?: boolean }): Promise<void> => {},
  // The heartbeat starts with the registration and follows the connection from then on.
  registerDevice: async (): Promise<void> => {
    heartbeat ??= startHeartbeat();
    await registerDevice();
  },
  // Step 5: the revision loop and the refresh tick while a token is held; returns the stop.
  startSignedInLoops: (): (() => void) => () => undefined,
  // Step 6: whether a key is held (with a selected server it means nothing is missing).
  hasKey: (): boolean => false,
  // Step 7: the automatic connect, once the update check has settled.
  autoConnect: async (): Promise<void> => {},
};
