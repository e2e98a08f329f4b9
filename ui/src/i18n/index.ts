// Texts by key in the current language, and the language itself.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { settings as defaultSettings, type Locale, type Settings } from '../storage/settings';
import { mainEn } from './main.en';
import { mainRu, type MainDictionary } from './main.ru';
import { OWN_TEXTS, type OwnKey } from './own';
import { tunnelEn } from './tunnel.en';
import { tunnelRu, type TunnelDictionary } from './tunnel.ru';

export type { Locale };
export type MainKey = keyof MainDictionary | OwnKey;
export type TunnelKey = keyof TunnelDictionary;
type Entry = string | readonly string[];
type Arg = string | number;

export const dictionaries = {
  main: { ru: mainRu as MainDictionary, en: mainEn },
  tunnel: { ru: tunnelRu as TunnelDictionary, en: tunnelEn },
};

// Builds an entry's text: a list of pieces takes the arguments between its pieces; a plain
// text has its "{0}", "{1}", … filled by the argument of that number.
export function format(entry: Entry | undefined, args: readonly Arg[]): string {
  if (entry === undefined) return '';
  if (typeof entry !== 'string') {
    let out = entry[0] ?? '';
    for (let i = 1; i < entry.length; i++) out += String(args[i - 1] ?? '') + entry[i];
    return out;
  }
  if (args.length === 0) return entry;
  return entry.replace(/\{(\d+)\}/g, (m, n: string) => (Number(n) < args.length ? String(args[Number(n)]) : m));
}

export function initialLocale(stored: Locale | undefined, browserLanguage: string | undefined): Locale {
  if (stored) return stored;
  return (browserLanguage ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

export interface LocaleState {
  locale: Locale;
  setLocale(l: Locale): void;
}

export function createLocaleStore(s: Settings, browserLanguage?: string): StoreApi<LocaleState> {
  return createStore<LocaleState>((set) => ({
    locale: initialLocale(s.locale(), browserLanguage),
    setLocale(l) {
      s.setLocale(l);
      set({ locale: l });
    },
  }));
}

export const LocaleStore = createLocaleStore(
  defaultSettings,
  typeof navigator === 'undefined' ? undefined : navigator.language,
);

// A main-dictionary text in the current language; an unknown key gives "".
// The page's own texts (`own.ts`) are looked up after the main dictionary.
export function t(key: MainKey | (string & {}), ...args: Arg[]): string {
  const locale = LocaleStore.getState().locale;
  const dict = dictionaries.main[locale] as Record<string, Entry>;
  if (Object.hasOwn(dict, key)) return format(dict[key], args);
  const own = OWN_TEXTS as Record<string, readonly [string, string]>;
  return format(Object.hasOwn(own, key) ? own[key]![locale === 'ru' ? 0 : 1] : undefined, args);
}

// A text of the tunnelling screen's own dictionary.
export function tt(key: TunnelKey | (string & {}), ...args: Arg[]): string {
  const dict = dictionaries.tunnel[LocaleStore.getState().locale] as Record<string, Entry>;
  return format(Object.hasOwn(dict, key) ? dict[key] : undefined, args);
}
