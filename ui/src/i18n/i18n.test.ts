import { describe, expect, it } from 'vitest';

import { memoryStorage } from '../storage/kv';
import { createSettings } from '../storage/settings';
import fixed from './testdata/fixed-texts.json';
import { createLocaleStore, dictionaries, format, initialLocale, LocaleStore, t, tt } from './index';

// [dictionary, key, ru, en]: the texts that carry behaviour, exactly as given; a list is a
// text with arguments, its literal pieces with the arguments between them.
type Row = ['main' | 'tunnel', string, string | string[], string | string[]];

describe('dictionaries', () => {
  it('have the same keys in both languages, 220 in the main one and 35 in the tunnelling one', () => {
    const keys = (o: object) => Object.keys(o).sort();
    expect(keys(dictionaries.main.en)).toEqual(keys(dictionaries.main.ru));
    expect(keys(dictionaries.tunnel.en)).toEqual(keys(dictionaries.tunnel.ru));
    expect(Object.keys(dictionaries.main.ru)).toHaveLength(220);
    expect(Object.keys(dictionaries.tunnel.ru)).toHaveLength(35);
    for (const d of [dictionaries.main.ru, dictionaries.main.en, dictionaries.tunnel.ru, dictionaries.tunnel.en]) {
      for (const [k, v] of Object.entries(d)) expect(v.length, k).toBeGreaterThan(0);
    }
  });

  it.each(fixed as Row[])('%s.%s is given byte for byte', (dict, key, ru, en) => {
    expect(dictionaries[dict].ru[key as never]).toEqual(ru);
    expect(dictionaries[dict].en[key as never]).toEqual(en);
  });

  it('keeps straight quotes in the English texts that quote a control', () => {
    for (const key of ['phoneReadyDesc', 'phoneNoAnswerDesc', 'phoneManualDesc', 'phoneRouteDesc', 'phoneRouteFailed']) {
      expect(dictionaries.main.en[key as never], key).toMatch(/"[^"]+"/);
    }
  });
});

describe('t', () => {
  it.each([
    // entry, arguments, text
    [['Логи сохранены: ', ''], ['/tmp/a.txt'], 'Логи сохранены: /tmp/a.txt'],
    [['Соединение: ', ', ', ', вариант ', ' из ', ''], ['путь', 'XHTTP', 2, 5], 'Соединение: путь, XHTTP, вариант 2 из 5'],
    [['a', 'b', 'c'], ['X'], 'aXbc'],
    ['Option {0} is pinned', [3], 'Option 3 is pinned'],
    ['{1} then {0}', ['a', 'b'], 'b then a'],
    ['only {0} and {1}', ['x'], 'only x and {1}'],
    ['no placeholders', ['ignored'], 'no placeholders'],
    [undefined, [], ''],
  ] as const)('%j with %j', (entry, args, text) => {
    expect(format(entry as never, args)).toBe(text);
  });

  it('reads the current language, fills placeholders and shows nothing for unknown keys', () => {
    LocaleStore.setState({ locale: 'ru' });
    expect(t('phaseRacingCount', 3, 5)).toBe('Проверяю пути насквозь: 3 из 5 отвечают');
    expect(t('switchReasonDegraded', 12, 3)).toBe('Переключили на запасной канал: ~12% новых соединений терялось 3 мин');
    expect(tt('targetNoloc')).toBe('РФ-узел');
    LocaleStore.setState({ locale: 'en' });
    expect(t('phaseRacingCount', 3, 5)).toBe('Testing paths end to end: 3 of 5 respond');
    expect(t('diagVerdictOk', 42)).toBe('works, 42 ms');
    expect(t('noSuchKey')).toBe('');
    expect(t('toString')).toBe('');
    expect(tt('connected')).toBe('');
  });
});

describe('locale', () => {
  it.each([
    [undefined, 'ru-RU', 'ru'],
    [undefined, 'RU', 'ru'],
    [undefined, 'en-GB', 'en'],
    [undefined, 'uk-UA', 'en'],
    [undefined, undefined, 'en'],
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
  ] as const)('stored %s, browser %s → %s', (stored, browser, locale) => {
    expect(initialLocale(stored, browser)).toBe(locale);
  });

  it('ignores a stored value other than "ru" or "en", and setLocale stores the new one', () => {
    const local = memoryStorage({ pelbux_lang: 'de' });
    const store = createLocaleStore(createSettings(local, memoryStorage()), 'ru-RU');
    expect(store.getState().locale).toBe('ru');
    const seen: string[] = [];
    store.subscribe((s) => seen.push(s.locale));
    store.getState().setLocale('en');
    expect(store.getState().locale).toBe('en');
    expect(local.get('pelbux_lang')).toBe('en');
    expect(seen).toEqual(['en']);
  });
});
