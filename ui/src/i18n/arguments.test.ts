// The texts with arguments of the diagnostics, logs, settings and phone screens, as the screens
// build them, in both languages.
import { describe, expect, it } from 'vitest';

import { logsFooterText, readSnapshot, rungLabel, sessionText, summaryText, verdictText } from '../diag/model';
import { statusTitle } from '../screens/phone';
import { presetsSyncedText } from '../screens/settings';
import { LocaleStore, t, type Locale } from './index';

const rung = (r: Record<string, unknown>) => readSnapshot({ rungs: [r] })!.rungs[0];
const snap = readSnapshot({
  rungs: [{ rung: 0, verdict: { Ok: { ms: 80 } } }, { rung: 1, verdict: 'Timeout' }, { rung: 2, verdict: { Ok: { ms: 120 } } }, { rung: 3 }],
  traffic_alive: true,
  session_ms: 150_000, // 2.5 minutes round to 3
  switches_in_session: 2,
})!;
const shortSession = readSnapshot({ rungs: [], traffic_alive: false, session_ms: 9_000, switches_in_session: 0 })!;
const riga = rung({ rung: 0, exit: { ru: 'Амстердам', en: 'Amsterdam' }, via: { ru: 'Рига', en: 'Riga' } });
const berlin = rung({ rung: 2, direct: true, exit: { ru: 'Берлин', en: 'Berlin' } });
const onlyEnglishExit = rung({ rung: 1, exit: { en: 'Paris' } });

describe('texts with arguments', () => {
  it.each<[Locale, string, (l: Locale) => string | undefined, string | RegExp]>([
    ['ru', 'bare rung', (l) => rungLabel(rung({ rung: 3 }), l), 'Вариант 3'],
    ['ru', 'rung via', (l) => rungLabel(riga, l), 'Вариант 0 через Рига → Амстердам'],
    ['ru', 'rung direct', (l) => rungLabel(berlin, l), 'Вариант 2 напрямую → Берлин'],
    ['ru', 'exit in the other language only', (l) => rungLabel(onlyEnglishExit, l), 'Вариант 1'],
    ['ru', 'summary', () => summaryText(snap), 'Работают вариантов: 2 из 4 · Трафик идёт'],
    ['ru', 'session', () => sessionText(snap), 'Сессия: 3 мин · Переключений: 2'],
    ['ru', 'session under a minute', () => sessionText(shortSession), 'Сессия: 1 мин · Переключений: 0'],
    ['ru', 'verdict', () => verdictText({ Ok: { ms: 42 } }), 'работает, 42 мс'],
    ['ru', 'pinned', () => t('diagPinnedHint', 3), 'Закреплён вариант 3 — приложение не будет менять его само'],
    ['ru', 'support code', () => t('diagSentCode', 'K7Q2'), 'Код для поддержки: K7Q2'],
    ['ru', 'exported', () => t('logsExported', '/home/u/pelbux-logs.txt'), 'Логи сохранены: /home/u/pelbux-logs.txt'],
    ['ru', 'footer', () => logsFooterText(6), 'Строк в журнале: 6'],
    ['ru', 'footer, no lines', () => logsFooterText(0), 'Логов пока нет'],
    ['ru', 'synced', (l) => presetsSyncedText('2026-03-05T09:07:00', l), 'Обновлено 5 мар., 09:07'],
    ['ru', 'phone ready', () => statusTitle('ready', 42), 'Телефон готов · 42 ms'],
    ['ru', 'phone ready, not measured', () => statusTitle('ready', null), 'Телефон готов · —'],
    ['en', 'bare rung', (l) => rungLabel(rung({ rung: 3 }), l), 'Option 3'],
    ['en', 'rung via', (l) => rungLabel(riga, l), 'Option 0 via Riga → Amsterdam'],
    ['en', 'rung direct', (l) => rungLabel(berlin, l), 'Option 2 direct → Berlin'],
    ['en', 'summary', () => summaryText(snap), 'Options working: 2 of 4 · Traffic flows'],
    // Before the backend's second traffic reading an idle answer is no verdict; after it, one.
    ['en', 'summary, no traffic reading with growth yet', () => summaryText(shortSession), 'Options working: 0 of 0'],
    ['en', 'summary, no traffic', () => summaryText(readSnapshot({ rungs: [], traffic_alive: false, session_ms: 40_000 })!), 'Options working: 0 of 0 · No traffic'],
    ['en', 'session', () => sessionText(snap), 'Session: 3 min · Switches: 2'],
    ['en', 'verdict', () => verdictText({ Ok: { ms: 42 } }), 'works, 42 ms'],
    ['en', 'pinned', () => t('diagPinnedHint', 0), 'Option 0 is pinned — the app will not change it on its own'],
    ['en', 'support code', () => t('diagSentCode', 'K7Q2'), 'Support code: K7Q2'],
    ['en', 'exported', () => t('logsExported', '/tmp/a.txt'), 'Logs saved: /tmp/a.txt'],
    ['en', 'footer', () => logsFooterText(1), 'Lines in the log: 1'],
    ['en', 'synced', (l) => presetsSyncedText('2026-03-05T09:07:00', l), /^Updated Mar 5, 09:07\sAM$/u],
    ['en', 'synced, unreadable time', (l) => presetsSyncedText('yesterday', l) ?? 'none', 'none'],
    ['en', 'phone ready', () => statusTitle('ready', 7), 'Phone is ready · 7 ms'],
  ])('%s: %s', (locale, _what, build, text) => {
    LocaleStore.setState({ locale });
    if (typeof text === 'string') expect(build(locale)).toBe(text);
    else expect(build(locale)).toMatch(text);
  });

  it('no screen text keeps an empty argument slot or an unfilled placeholder', () => {
    for (const locale of ['ru', 'en'] as const) {
      LocaleStore.setState({ locale });
      for (const s of [rungLabel(riga, locale), summaryText(snap), sessionText(snap), logsFooterText(2), statusTitle('ready', 5)]) {
        expect(s).not.toMatch(/\{\d\}|undefined|: ·|  /);
      }
    }
  });
});
