// The diagnosis engine's explanation codes and fact names, as the diagnostics screen words them.
import type { Locale } from '../storage/settings';

type Pair = readonly [ru: string, en: string];

export const EXPLANATIONS: Readonly<Record<string, Pair>> = {
  NoEvidenceYet: ['Пока присматриваюсь к каналу', 'Still watching the channel'],
  ChannelClean: ['Канал чистый: запросы проходят, потерь нет', 'Channel is clean: requests pass, no losses'],
  StreamTearing: [
    'Соединения с сервером рвутся на полпути — смотрю, повторится ли',
    'Connections to the server keep breaking midway — watching whether it repeats',
  ],
  StreamTearingPersists: [
    'Соединения с сервером рвутся раз за разом — перехожу на другой вариант',
    'Connections to the server keep breaking again and again — switching to another option',
  ],
  StuckTooLong: [
    'Связи нет уже несколько минут, а причину назвать не могу — пробую другой вариант',
    'No working link for several minutes and no clear cause — trying another option',
  ],
  LossWindowsPending: [
    'Пошли потери — жду подтверждения, чтобы не дёргать соединение зря',
    'Losses started — waiting for confirmation before touching the connection',
  ],
  NetworkGone: [
    'Сеть не отвечает и мимо туннеля — жду её возвращения',
    'The network does not answer outside the tunnel either — waiting for it',
  ],
  UplinkRebuild: [
    'Сети нет уже несколько проверок подряд — пересобираю туннель',
    'No network for several checks in a row — rebuilding the tunnel',
  ],
  DnsSettling: [
    'Сломан резолвер имён, сам канал жив — жду, пока DNS придёт в себя',
    'The name resolver is broken while the channel is alive — waiting for DNS',
  ],
  ProviderIntercepts: [
    'Провайдер подменяет TLS-соединения — включаю обход',
    'The provider substitutes TLS connections — enabling the bypass',
  ],
  MitmEscape: [
    'Путь подменяется, но один из вариантов измерен живым — ухожу на него',
    'The path is substituted, but one option measured alive — moving there',
  ],
  ContentResetPending: [
    'Соединения сбрасываются по содержимому — собираю доказательства',
    'Connections are reset by content — gathering evidence',
  ],
  ContentResetSwitch: [
    'Соединения сбрасываются — меняю класс подключения',
    'Connections are being reset — switching the connection class',
  ],
  ContentResetFutile: [
    'Провайдер режет все наши способы: смена варианта тут не помогает',
    'The provider cuts every option: switching does not help here',
  ],
  ThrottlePending: [
    'Мелкие запросы проходят, объём — нет; проверяю ещё раз',
    'Small requests pass, volume does not; checking again',
  ],
  ThrottleSwitch: [
    'Объём не проходит — ухожу на вариант, измеренный живым',
    'Volume does not pass — moving to an option measured alive',
  ],
  ThrottleNoTarget: [
    'Объём не проходит, но живых вариантов по данным нет — прыгать некуда',
    'Volume does not pass and no option is alive by data — nowhere to jump',
  ],
  SwitchBrake: [
    'Слишком много переключений подряд — держу паузу, чтобы не метаться',
    'Too many switches in a row — pausing to avoid thrashing',
  ],
  TrafficVeto: [
    'Проба не прошла, но ваш трафик идёт — ничего не трогаю',
    'The probe failed but your traffic is flowing — leaving things alone',
  ],
  PlannedReturn: [
    'Канал давно чистый — возвращаюсь на более быстрый вариант',
    'The channel has been clean for a while — returning to a faster option',
  ],
  PathSilent: ['Этот путь перестал отвечать — ухожу на проверенный', 'This path stopped answering — moving to a checked one'],
  PathSilentNoTarget: [
    'Путь молчит, но исправных вариантов по данным нет — жду',
    'The path is silent and no option is alive by data — waiting',
  ],
  EntryFreezePending: [
    'Новые соединения к узлу входа зависают, старые живут — проверяю ещё окно',
    'New connections to the entry node hang while old ones live — checking one more window',
  ],
  EntryFreezeSwitch: [
    'Узел входа морозит новые соединения — ухожу на вариант через другой узел',
    'The entry node freezes new connections — moving to an option through another node',
  ],
  EntryFreezeNoTarget: [
    'Узел входа морозит новые соединения, а другого живого входа по данным нет — жду',
    'The entry node freezes new connections and no other live entry is known — waiting',
  ],
  NoOptionsLeft: ['Проверены все варианты, ни один не проходит', 'Every option was checked and none gets through'],
  BlackHole: [
    'Мелкие запросы проходят, большие передачи обрываются — уменьшаю размер пакетов',
    'Small requests pass, big transfers die — making the packets smaller',
  ],
};

export const FACT_LABELS: Readonly<Record<string, Pair>> = {
  From: ['с варианта', 'from option'],
  Rungs: ['вариантов', 'options'],
  Candidates: ['живых целей', 'live targets'],
  Pct: ['потерь %', 'loss %'],
  Windows: ['окон подряд', 'windows in a row'],
  Resets: ['сбросов', 'resets'],
  Timeouts: ['таймаутов', 'timeouts'],
  VolumeFails: ['провалов объёма', 'volume failures'],
  Switches: ['переключений', 'switches'],
  DnsFails: ['промахов DNS', 'DNS misses'],
  Attempts: ['проверок', 'checks'],
  Minutes: ['минут', 'minutes'],
  Seconds: ['секунд', 'seconds'],
  VolumeBytes: ['байт объёма', 'volume bytes'],
  Bytes: ['байт', 'bytes'],
  Dials: ['новых соединений', 'new connections'],
  Stalls: ['зависло', 'hung'],
};

const pick = (p: Pair | undefined, l: Locale) => (p === undefined ? undefined : l === 'ru' ? p[0] : p[1]);

export const explanationText = (code: string, l: Locale) =>
  Object.hasOwn(EXPLANATIONS, code) ? pick(EXPLANATIONS[code], l) : undefined;
export const factLabel = (name: string, l: Locale) =>
  Object.hasOwn(FACT_LABELS, name) ? pick(FACT_LABELS[name], l) : undefined;
