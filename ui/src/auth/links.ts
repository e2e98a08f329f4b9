// Sign-in links of the pelbux: scheme, handed over by the backend. Any program or web page can
// open such a link, so its token is never taken on its own: while no session is held, the page
// asks the service whose account the token opens and takes it only after the user, shown that
// account's name, confirms. A link never swaps the signed-in account. The one link taken at
// once is the window's own hand-over of an earlier sign-in, whose token it has already put in
// the desktop's secret store.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { ep } from '../api';
import { invoke, listen, type Unlisten } from '../bridge';
import { t } from '../i18n';
import { AuthStore, type AuthState } from '../stores/auth';
import { isBearerToken } from './token';

// The link's "token" parameter (decoded) when the text is a URL; otherwise the raw text after
// "token=" up to the next "&", as it stands.
export function linkToken(text: string): string {
  let url: URL | undefined;
  try {
    url = new URL(text);
  } catch {
    url = undefined;
  }
  if (url) return url.searchParams.get('token') ?? '';
  const at = text.indexOf('token=');
  if (at < 0) return '';
  const rest = text.slice(at + 'token='.length);
  const end = rest.indexOf('&');
  return end < 0 ? rest : rest.slice(0, end);
}

export interface LinkSignInState {
  // A link's token waiting for the user's word, with the name of the account it opens.
  pending: { token: string; name: string } | null;
  // Why the last link could not be offered.
  error: string | null;
}

export interface LinkDeps {
  auth: StoreApi<AuthState>;
  // What the desktop's secret store holds now.
  storedToken: () => Promise<unknown>;
  // The profile the given token opens (8 s).
  profileOf: (token: string) => Promise<unknown>;
  text: (key: string) => string;
}

function accountName(user: unknown, text: (key: string) => string): string {
  const u = user !== null && typeof user === 'object' ? (user as Record<string, unknown>) : {};
  for (const k of ['username', 'email']) {
    const v = u[k];
    if (typeof v === 'string' && v.trim() !== '') return v.trim();
  }
  return text('user');
}

export function createLinkSignIn(deps: LinkDeps) {
  const store = createStore<LinkSignInState>(() => ({ pending: null, error: null }));
  const signedIn = () => deps.auth.getState().token !== null;
  // Each link gets a number: only the newest one's answer counts.
  let seq = 0;
  // A session that begins another way (the device code, the stored token) ends the offer.
  deps.auth.subscribe((s) => {
    if (s.token !== null && (store.getState().pending !== null || store.getState().error !== null)) {
      seq += 1;
      store.setState({ pending: null, error: null });
    }
  });

  async function offer(token: string): Promise<void> {
    const n = ++seq;
    let stored: unknown = null;
    try {
      stored = await deps.storedToken();
    } catch {
      // no secret store: every link is the user's to confirm
    }
    if (n !== seq || signedIn()) return;
    if (stored === token) {
      void deps.auth.getState().setToken(token);
      return;
    }
    try {
      const user = await deps.profileOf(token);
      if (n !== seq || signedIn()) return;
      store.setState({ pending: { token, name: accountName(user, deps.text) }, error: null });
    } catch (e) {
      if (n !== seq || signedIn()) return;
      const status = (e as { status?: unknown } | null)?.status;
      const refused = status === 401 || status === 403;
      store.setState({ pending: null, error: deps.text(refused ? 'linkSignInInvalid' : 'serviceUnreachable') });
    }
  }

  return {
    store,
    take(links: unknown): void {
      const list = Array.isArray(links) ? links : [links];
      for (const l of list) {
        if (typeof l !== 'string') continue;
        const token = linkToken(l);
        // From outside: nothing of another shape is asked about, held or stored.
        if (!isBearerToken(token) || signedIn()) continue;
        void offer(token);
      }
    },
    confirm(): void {
      const p = store.getState().pending;
      seq += 1;
      store.setState({ pending: null, error: null });
      if (p && !signedIn()) void deps.auth.getState().setToken(p.token);
    },
    dismiss(): void {
      seq += 1;
      store.setState({ pending: null, error: null });
    },
  };
}

export const linkSignIn = createLinkSignIn({
  auth: AuthStore,
  storedToken: () => invoke<unknown>('secret_get_token'),
  profileOf: (token) => ep.profileOf(token),
  text: (k) => t(k),
});

export function takeLinks(links: unknown): void {
  linkSignIn.take(links);
}

export async function subscribeSignInLinks(): Promise<Unlisten[]> {
  const stops: Unlisten[] = [];
  for (const event of ['deep-link-auth', 'deep-link://new-url']) {
    try {
      stops.push(await listen(event, (e) => takeLinks(e.payload)));
    } catch {
      // no link hand-over on this platform
    }
  }
  return stops;
}
