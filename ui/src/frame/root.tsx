// The root of the page: start-up, layout, tabs, and the frame's own triggers (tray text,
// update check, re-reading the session when the network or the window comes back).
import { useEffect, useRef, useState } from 'preact/hooks';

import { invoke, listen, type Unlisten } from '../bridge';
import { LocaleStore } from '../i18n';
import { Fade } from '../lib/fade';
import { useStore } from '../lib/use-store';
import { ConnectScreen } from '../screens/connect';
import { SignInScreen } from '../screens/signin';
import { AuthStore } from '../stores/auth';
import { serverDisplayName, VpnStore } from '../stores/vpn';
import { BottomNav } from './bottom-nav';
import { lazyScreen, type LazyScreen } from './lazy-screen';
import { EngineNotice } from './engine-notice';
import { MirrorNotice } from './mirror-notice';
import { startup } from './startup';
import type { TabId } from './tabs';
import { TitleBar } from './titlebar';
import { trayText } from './tray';
import { UpdateBanner } from './update-banner';
import { update } from './update-instance';

// A secret store that does not answer must not hold the page: after this long the page starts
// signed out, and a token that arrives later still signs it in.
const TOKEN_WAIT_MS = 3_000;

// The first paint needs only the connect and sign-in screens; the other tabs are chunks of
// their own, fetched once the page has drawn.
const LAZY: readonly LazyScreen[] = [
  lazyScreen(() => import('../screens/stats').then((m) => m.StatsScreen)),
  lazyScreen(() => import('../screens/logs').then((m) => m.LogsScreen)),
  lazyScreen(() => import('../screens/settings').then((m) => m.SettingsScreen)),
  lazyScreen(() => import('../screens/account').then((m) => m.AccountScreen)),
];
const SCREENS: Record<TabId, () => preact.JSX.Element> = {
  connect: ConnectScreen,
  stats: LAZY[0],
  logs: LAZY[1],
  settings: LAZY[2],
  account: LAZY[3],
};
// How long after the first paint the other screens are fetched ahead.
const PREFETCH_DELAY_MS = 1_500;

function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unlisten | undefined> {
  return listen(event, (e) => handler(e.payload)).catch(() => undefined);
}

export function Root() {
  useStore(LocaleStore, (s) => s.locale); // every text redraws on a language change
  const token = useStore(AuthStore, (s) => s.token);
  const user = useStore(AuthStore, (s) => s.user);
  const status = useStore(VpnStore, (s) => s.state);
  const server = useStore(VpnStore, (s) => s.selectedServer);
  const hasKey = useStore(VpnStore, (s) => s.key !== null);
  const locale = useStore(LocaleStore, (s) => s.locale);
  const updateState = useStore(update.store, (s) => s.state);
  const [ready, setReady] = useState(false);
  const [tab, setTab] = useState<TabId>('connect');
  const registered = useRef(false);
  const updateStarted = useRef(false);

  // Start-up, once.
  useEffect(() => {
    let live = true;
    const stops: Promise<Unlisten | undefined>[] = [];
    void (async () => {
      void startup.probeApiBases().catch(() => undefined);
      const loaded = AuthStore.getState().loadToken();
      await Promise.race([loaded, new Promise((r) => setTimeout(r, TOKEN_WAIT_MS))]);
      void loaded.then(() => startup.hydrate()).catch(() => undefined);
      void startup.checkStatus().catch(() => undefined);
      void startup.subscribeSignInLinks().catch(() => undefined);
      stops.push(subscribe('update-progress', update.onProgress), subscribe('update-error', update.onError));
      if (live) setReady(true);
    })();
    const prefetch = setTimeout(() => LAZY.forEach((s) => s.prefetch()), PREFETCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(prefetch);
      for (const s of stops) void s.then((stop) => stop?.());
    };
  }, []);

  // The signed-in user became known: account data, and once per page life the device.
  useEffect(() => {
    if (!user) return;
    void startup.loadData().catch(() => undefined);
    if (!registered.current) {
      registered.current = true;
      void startup.registerDevice().catch(() => undefined);
    }
  }, [user]);

  // Loops that run while a token is held.
  useEffect(() => (token ? startup.startSignedInLoops() : undefined), [token]);

  // The network or the window came back: fill in what is missing.
  useEffect(() => {
    const refresh = () => {
      if (document.visibilityState === 'hidden') return;
      const a = AuthStore.getState();
      if (a.token && !a.user) void startup.hydrate().catch(() => undefined);
      else if (a.user && (!VpnStore.getState().selectedServer || !startup.hasKey()))
        void startup.loadData().catch(() => undefined);
    };
    window.addEventListener('online', refresh);
    document.addEventListener('visibilitychange', refresh);
    return () => {
      window.removeEventListener('online', refresh);
      document.removeEventListener('visibilitychange', refresh);
    };
  }, []);

  // The update check starts once a user is known; the automatic connect waits for it.
  useEffect(() => {
    if (!ready || !user || updateStarted.current) return;
    updateStarted.current = true;
    update.startTriggers();
  }, [ready, user]);
  // It is asked again whenever a key or a selected server turns up; it acts once per page life.
  useEffect(() => {
    if (!ready || !user || updateState !== 'ready' || !server || !hasKey) return;
    void startup.autoConnect().catch(() => undefined);
  }, [ready, user, updateState, server, hasKey]);

  // The tray follows the connection, the selected server and the language.
  useEffect(() => {
    void invoke('set_tray_status', { text: trayText(status, serverDisplayName(server)) }).catch(() => undefined);
  }, [status, server, locale]);

  if (!ready) {
    return (
      <div class="boot">
        <div class="boot-spinner" />
      </div>
    );
  }
  const Screen = SCREENS[tab];
  return (
    <div class="frame" data-update-state={updateState}>
      <TitleBar />
      <UpdateBanner update={update} />
      <MirrorNotice />
      <EngineNotice />
      <main class="content">
        {token ? (
          <Screen key={tab} />
        ) : (
          <Fade ms={180} testid="signin-screen">
            <SignInScreen />
          </Fade>
        )}
      </main>
      {token && <BottomNav tab={tab} onSelect={setTab} />}
    </div>
  );
}
