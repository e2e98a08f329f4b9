// Sign-in links of the pelbux: scheme, handed over by the backend. Any program or web page can
// open such a link, so a link token is taken only while no session is held: a link must never
// swap the signed-in account.
import { listen, type Unlisten } from '../bridge';
import { AuthStore } from '../stores/auth';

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

export function takeLinks(links: unknown, auth = AuthStore): void {
  const list = Array.isArray(links) ? links : [links];
  for (const l of list) {
    if (typeof l !== 'string') continue;
    const token = linkToken(l);
    if (token === '' || auth.getState().token !== null) continue;
    void auth.getState().setToken(token);
  }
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
