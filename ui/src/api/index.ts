// The page's service client, bound to the compiled-in bases and the session token.
import { settings } from '../storage/settings';
import { AuthStore } from '../stores/auth';
import { API_BASES } from './bases';
import { createApiClient } from './client';

export { ApiConflictError, ApiStatusError, ApiTransportError } from './errors';
export { API_BASES };

export const api = createApiClient({
  bases: API_BASES,
  fetch: (input, init) => fetch(input, init),
  token: () => AuthStore.getState().token,
  local: settings.local,
  now: () => Date.now(),
});

export const { apiRequest, currentApiBase, isMirrorActive, onApiRouteChange } = api;

// Finds a reachable base at start and after a lost route; filled in with the failover.
export async function probeApiBases(): Promise<void> {}
