// Screens that the first paint does not need are separate chunks, loaded when their tab opens
// (and fetched ahead once the page is idle). While a chunk loads the tab shows a spinner; a
// chunk that fails to load shows an error with a button that tries again, never a blank tab.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { t } from '../i18n';

type Screen = ComponentType<Record<string, never>>;

export interface LazyScreen {
  (): preact.JSX.Element;
  // Starts loading without showing anything; a failure is kept for the tab to show.
  prefetch(): void;
}

export function lazyScreen(load: () => Promise<Screen>): LazyScreen {
  let loaded: Screen | undefined;
  let pending: Promise<Screen> | undefined;
  const fetchScreen = () => {
    pending ??= load().then(
      (s) => (loaded = s),
      (e: unknown) => {
        // The next attempt asks again instead of repeating this failure.
        pending = undefined;
        throw e;
      },
    );
    return pending;
  };

  function Lazy() {
    const [screen, setScreen] = useState<Screen | undefined>(() => loaded);
    const [failed, setFailed] = useState(false);
    const [attempt, setAttempt] = useState(0);
    useEffect(() => {
      if (screen) return;
      let live = true;
      setFailed(false);
      fetchScreen().then(
        (s) => live && setScreen(() => s),
        () => live && setFailed(true),
      );
      return () => {
        live = false;
      };
    }, [attempt]);

    if (screen) {
      const S = screen;
      return <S />;
    }
    if (failed) {
      return (
        <div class="screen-load-error glass block" data-testid="screen-load-error">
          <p class="note red">{t('errorLoadData')}</p>
          <button type="button" class="btn-secondary" data-testid="screen-load-retry" onClick={() => setAttempt((n) => n + 1)}>
            {t('refreshNow')}
          </button>
        </div>
      );
    }
    return (
      <div class="screen-loading" data-testid="screen-loading">
        <span class="spinner" />
      </div>
    );
  }
  const Wrapped = Lazy as LazyScreen;
  Wrapped.prefetch = () => void fetchScreen().catch(() => undefined);
  return Wrapped;
}
