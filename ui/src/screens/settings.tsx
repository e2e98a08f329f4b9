// The settings screen: the language and the version line.
import { useEffect, useState } from 'preact/hooks';

import { appVersion, BUILT_IN_VERSION } from '../bridge';
import { LocaleStore, t, type Locale } from '../i18n';
import { useStore } from '../lib/use-store';

const LANGUAGES: readonly { id: Locale; label: string }[] = [
  { id: 'ru', label: 'Русский' },
  { id: 'en', label: 'English' },
];

export function SettingsScreen() {
  const locale = useStore(LocaleStore, (s) => s.locale);
  const [version, setVersion] = useState(BUILT_IN_VERSION);
  useEffect(() => {
    let live = true;
    void appVersion().then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div class="screen" data-screen="settings">
      <h1 class="screen-title">{t('settings')}</h1>
      <section class="glass row">
        <span class="row-label">{t('language')}</span>
        <div class="mode-group" role="group" aria-label={t('language')}>
          {LANGUAGES.map(({ id, label }) => (
            <button
              key={id}
              type="button"
              class={locale === id ? 'mode-button active' : 'mode-button'}
              data-testid={`lang-${id}`}
              aria-pressed={locale === id ? 'true' : 'false'}
              onClick={() => LocaleStore.getState().setLocale(id)}
            >
              {label}
            </button>
          ))}
        </div>
      </section>
      <p class="version-line" data-testid="settings-version">{`PELBUX v${version}`}</p>
    </div>
  );
}
