// The update check and offer: when to ask the service, what its answer means for the banner
// and the automatic install, and the install's progress.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { failureText } from '../bridge';
import { backendFailureText } from '../i18n/backend';
import { nextFrames } from '../lib/timers';
import type { Settings } from '../storage/settings';
import type { ConnectionState } from '../stores/vpn';

export const CHECK_TIMEOUT_MS = 5_000;
export const RETRY_DELAY_MS = 1_500;
export const RECHECK_MS = 45 * 60_000;
export const UNCHECKED_RETRY_MS = 45_000;
export const UNCHECKED_RETRIES = 6;
const SPEED_SAMPLE_MS = 500;
export const HTTPS_REQUIRED = 'HTTPS required';

export interface UpdateOffer {
  has_update: true;
  version: string;
  download_url?: string;
  changelog?: string;
}

export interface UpdateProgress {
  percent: number;
  downloaded: number;
  total: number;
  speed: number | null; // bytes per second, smoothed
}

export interface UpdateState {
  offer: UpdateOffer | null;
  shown: boolean;
  autoStart: boolean;
  state: 'checking' | 'ready' | 'installing';
  found: boolean;
  running: boolean;
  checked: boolean;
  checkedBefore: boolean;
  installRunning: boolean;
  error: string | null;
  progress: UpdateProgress | null;
}

export interface UpdateDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  get: (path: string, o: { timeoutMs: number }) => Promise<unknown>;
  currentApiBase: () => string;
  settings: Settings;
  version: () => Promise<string>;
  userAgent: string;
  connection: () => ConnectionState;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  frames?: () => Promise<void>;
}

export function platformOf(ua: string): 'android' | 'windows' | 'macos' | 'linux' {
  if (ua.includes('Android')) return 'android';
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Macintosh') || ua.includes('Mac OS')) return 'macos';
  return 'linux';
}

const idle = (c: ConnectionState) => c === 'disconnected' || c === 'error';

export interface OfferContext {
  dismissed: boolean;
  answeredBefore: boolean;
  autoUpdate: boolean;
  connection: ConnectionState;
}

// What one answer of the update check means.
export function decideOffer(
  answer: unknown,
  ctx: OfferContext,
): { offer: UpdateOffer | null; autoStart: boolean; state: 'ready' | 'installing' } {
  const a = answer as Partial<UpdateOffer> | null;
  if (!a || a.has_update !== true || ctx.dismissed) return { offer: null, autoStart: false, state: 'ready' };
  const offer: UpdateOffer = {
    has_update: true,
    version: typeof a.version === 'string' ? a.version : '',
    download_url: typeof a.download_url === 'string' && a.download_url !== '' ? a.download_url : undefined,
    changelog: typeof a.changelog === 'string' ? a.changelog : undefined,
  };
  const autoStart = !ctx.answeredBefore && ctx.autoUpdate && offer.download_url !== undefined && idle(ctx.connection);
  return { offer, autoStart, state: autoStart ? 'installing' : 'ready' };
}

// The install link: the download path on the API base in use. Only an https link on that same
// origin goes to the backend; an absolute link, one that names another host (also through an
// "@" after the base) or a plain http one is refused.
export function updateLink(downloadUrl: string, base: string): string | null {
  try {
    const origin = new URL(base).origin;
    const link = new URL(downloadUrl, base);
    const joined = new URL(base + downloadUrl);
    if (link.protocol !== 'https:' || link.origin !== origin || joined.origin !== origin) return null;
    return link.href;
  } catch {
    return null;
  }
}

export function createUpdateStore(deps: UpdateDeps) {
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const frames = deps.frames ?? (() => nextFrames(2));
  let arch: string | undefined;
  let sample: { at: number; bytes: number } | undefined;

  const store: StoreApi<UpdateState> = createStore<UpdateState>(() => ({
    offer: null,
    shown: false,
    autoStart: false,
    state: 'checking',
    found: false,
    running: false,
    checked: false,
    checkedBefore: false,
    installRunning: false,
    error: null,
    progress: null,
  }));
  const set = store.setState;
  const get = store.getState;

  async function archOnce(): Promise<string> {
    if (arch !== undefined) return arch;
    try {
      const v = await deps.invoke<unknown>('get_arch');
      if (typeof v === 'string' && v !== '') return (arch = v);
    } catch {
      // the default below
    }
    return 'x86_64';
  }

  async function ask(path: string): Promise<unknown> {
    try {
      return await deps.get(path, { timeoutMs: CHECK_TIMEOUT_MS });
    } catch {
      await sleep(RETRY_DELAY_MS);
      try {
        return await deps.get(path, { timeoutMs: CHECK_TIMEOUT_MS });
      } catch {
        return undefined;
      }
    }
  }

  async function check(): Promise<void> {
    if (get().running || get().found) return;
    set({ running: true });
    try {
      const version = await deps.version();
      const q = [
        ['version', version],
        ['platform', platformOf(deps.userAgent)],
        ['arch', await archOnce()],
      ].map(([k, v]) => `${k}=${encodeURIComponent(v)}`);
      const answer = await ask(`/api/update/check?${q.join('&')}`);
      if (answer === undefined) {
        set({ state: 'ready' });
        return;
      }
      const answeredBefore = get().checkedBefore;
      set({ checked: true, checkedBefore: true });
      const d = decideOffer(answer, {
        dismissed: deps.settings.updateDismissed(),
        answeredBefore,
        autoUpdate: deps.settings.autoUpdate(),
        connection: deps.connection(),
      });
      if (d.offer) set({ offer: d.offer, shown: true, found: true, autoStart: d.autoStart, state: d.state });
      else set({ state: 'ready' });
    } finally {
      set({ running: false });
    }
  }

  function endInstall(error: string): void {
    set({ error, installRunning: false, state: 'ready' });
  }

  async function install(): Promise<void> {
    const { offer, installRunning } = get();
    if (!offer?.download_url || installRunning) return;
    sample = undefined;
    set({ installRunning: true, error: null, progress: { percent: 0, downloaded: 0, total: 0, speed: null } });
    await frames();
    const link = updateLink(offer.download_url, deps.currentApiBase());
    if (!link) return endInstall(HTTPS_REQUIRED);
    try {
      await deps.invoke('install_update', { url: link });
    } catch (e) {
      endInstall(backendFailureText(e));
    }
  }

  function onProgress(p: unknown): void {
    const r = (p ?? {}) as { progress?: unknown; downloaded?: unknown; total?: unknown };
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    const bytes = Math.max(0, num(r.downloaded));
    const at = now();
    let speed = get().progress?.speed ?? null;
    if (!sample || bytes < sample.bytes) {
      sample = { at, bytes };
    } else if (at - sample.at >= SPEED_SAMPLE_MS) {
      const rate = ((bytes - sample.bytes) * 1000) / (at - sample.at);
      speed = speed === null ? rate : 0.6 * speed + 0.4 * rate;
      sample = { at, bytes };
    }
    set({
      progress: { percent: Math.min(100, Math.max(0, num(r.progress))), downloaded: bytes, total: Math.max(0, num(r.total)), speed },
    });
  }

  function onError(p: unknown): void {
    endInstall(typeof p === 'string' ? p : failureText(p));
  }

  function close(): void {
    if (get().installRunning) void deps.invoke('cancel_update').catch(() => undefined);
    deps.settings.setUpdateDismissed();
    set({ shown: false, installRunning: false, state: 'ready' });
  }

  // The check's triggers after the first one: every 45 min while nothing was found, and while
  // no check has answered, every 45 s (six times at most), when the network comes back and
  // when the page is shown again. The 45-s timer runs only while it could still act, so a page
  // whose check answered does not wake for it; the 45-min mark lies on its 45-s grid, so when
  // that trigger clears the checked flag the retries start again on the same grid.
  function startTriggers(win: Window = window): () => void {
    let retries = 0;
    let short: ReturnType<typeof setInterval> | undefined;
    const shortMayAct = () => {
      const s = get();
      return !s.checked && !s.found && retries < UNCHECKED_RETRIES;
    };
    const settleShort = () => {
      if (short !== undefined && !shortMayAct()) {
        clearInterval(short);
        short = undefined;
      }
    };
    const startShort = () => {
      if (short !== undefined || !shortMayAct()) return;
      short = setInterval(() => {
        // A tick that finds a check still running is not one of the retries.
        if (get().running || !shortMayAct()) return;
        retries += 1;
        settleShort();
        void check();
      }, UNCHECKED_RETRY_MS);
    };
    const offStore = store.subscribe(settleShort);
    const long = setInterval(() => {
      if (get().found) return;
      set({ checked: false });
      startShort();
      void check();
    }, RECHECK_MS);
    startShort();
    const again = () => {
      if (!get().checked && win.document.visibilityState !== 'hidden') void check();
    };
    win.addEventListener('online', again);
    win.document.addEventListener('visibilitychange', again);
    void check();
    return () => {
      offStore();
      clearInterval(long);
      if (short !== undefined) clearInterval(short);
      win.removeEventListener('online', again);
      win.document.removeEventListener('visibilitychange', again);
    };
  }

  return { store, check, install, onProgress, onError, close, startTriggers };
}

export type UpdateController = ReturnType<typeof createUpdateStore>;
