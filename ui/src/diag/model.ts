// How the diagnostics and logs screens read the backend's snapshot and log lines: the network
// text, the rung order and texts, the explanations, the history times, the support bundle's
// cut and the log-line colours. Pure, so the tables are tested without a page.
import { t } from '../i18n';
import { explanationText, factLabel } from '../i18n/diag';
import { isRecord } from '../storage/kv';
import type { Locale } from '../storage/settings';

export type NetTone = 'green' | 'red' | 'amber';

export function netText(pub: unknown): { text: string; tone: NetTone } {
  if (pub === 'Clean') return { text: t('diagNetClean'), tone: 'green' };
  if (pub === 'Dead') return { text: t('diagNetDead'), tone: 'red' };
  return { text: t('diagNetInterfered'), tone: 'amber' };
}

export interface Rung {
  rung: number;
  verdict: unknown;
  current: boolean;
  quarantined: boolean;
  direct: boolean;
  exit?: Record<string, unknown>;
  via?: Record<string, unknown>;
}

export interface HistoryEntry {
  at_ms: number;
  public: unknown;
  explanation: { code?: unknown; facts: unknown };
}

export interface Snapshot {
  public: unknown;
  // The engine's diagnoses: "Clean" only once live traffic or a probe proved the path.
  diagnoses: string[];
  rungs: Rung[];
  history: HistoryEntry[];
  at_ms: number;
  session_ms: number;
  // null: no verdict on traffic yet.
  traffic_alive: boolean | null;
  switches_in_session: number;
  raw: unknown;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The backend reads the tunnel's received bytes every 5-s tick and judges traffic by what came
// back; before its second reading it has nothing to judge, so an early "no traffic" says
// nothing. No verdict until then, and none when the snapshot gives none.
export const FIRST_TRAFFIC_DELTA_MS = 10_000;
function trafficVerdict(v: unknown, sessionMs: number): boolean | null {
  if (v === true) return true;
  if (v !== false || sessionMs < FIRST_TRAFFIC_DELTA_MS) return null;
  return false;
}

// The snapshot as the screen reads it, by field name; anything that is not a record is none.
export function readSnapshot(v: unknown): Snapshot | null {
  if (!isRecord(v)) return null;
  const rungs = Array.isArray(v.rungs) ? v.rungs.filter(isRecord) : [];
  const history = Array.isArray(v.history) ? v.history.filter(isRecord) : [];
  return {
    public: v.public,
    diagnoses: Array.isArray(v.diagnoses) ? v.diagnoses.filter((d): d is string => typeof d === 'string') : [],
    rungs: rungs.map((r) => ({
      rung: num(r.rung),
      verdict: r.verdict ?? null,
      current: r.current === true,
      quarantined: r.quarantined === true,
      direct: r.direct === true,
      exit: isRecord(r.exit) ? r.exit : undefined,
      via: isRecord(r.via) ? r.via : undefined,
    })),
    history: history.map((h) => ({
      at_ms: num(h.at_ms),
      public: h.public,
      explanation: isRecord(h.explanation) ? { code: h.explanation.code, facts: h.explanation.facts } : { facts: [] },
    })),
    at_ms: num(v.at_ms),
    session_ms: num(v.session_ms),
    traffic_alive: trafficVerdict(v.traffic_alive, num(v.session_ms)),
    switches_in_session: num(v.switches_in_session),
    raw: v,
  };
}

// The screen's headline, from the same judgement as the engine's pulse: the network is called
// clean only when the engine proved that the path carries traffic, and never over a map with no
// working option and no traffic. A Clean state without that proof is still being checked.
export function netHeadline(snap: Pick<Snapshot, 'public' | 'diagnoses' | 'rungs' | 'traffic_alive'>): {
  text: string;
  tone: NetTone;
  clean: boolean;
} {
  if (snap.public !== 'Clean') return { ...netText(snap.public), clean: false };
  const proven = snap.diagnoses.includes('Clean') || snap.traffic_alive === true;
  const deadMap = snap.traffic_alive === false && !snap.rungs.some((r) => isOk(r.verdict));
  if (proven && !deadMap) return { ...netText('Clean'), clean: true };
  return { text: t('diagNetChecking'), tone: 'amber', clean: false };
}

// The "why" line of the newest verdict: a clean explanation stands only under a clean headline.
export function whyText(last: HistoryEntry, snap: Parameters<typeof netHeadline>[0], l: Locale): string {
  const head = netHeadline(snap);
  if (last.explanation.code === 'ChannelClean' && !head.clean) return head.text;
  return explanation(last, l);
}

// Rungs that are not direct first, then by number.
export const rungOrder = (rungs: readonly Rung[]) =>
  [...rungs].sort((a, b) => Number(a.direct) - Number(b.direct) || a.rung - b.rung);

export const isOk = (verdict: unknown): verdict is { Ok: { ms?: unknown } } => isRecord(verdict) && isRecord(verdict.Ok);

export type DotTone = 'green' | 'red' | 'amber' | 'grey';
export function rungDot(verdict: unknown): DotTone {
  if (isOk(verdict)) return 'green';
  if (verdict === 'Realcert') return 'red';
  if (verdict === 'HandshakeOnly') return 'amber';
  return 'grey';
}

export function verdictText(verdict: unknown): string {
  if (verdict === null || verdict === undefined) return t('diagVerdictUnknown');
  if (isOk(verdict)) return t('diagVerdictOk', num(verdict.Ok.ms));
  if (verdict === 'HandshakeOnly') return t('diagVerdictHandshake');
  if (verdict === 'Realcert') return t('diagVerdictRealcert');
  if (verdict === 'Reset') return t('diagVerdictReset');
  return t('diagVerdictTimeout');
}

const localText = (v: Record<string, unknown> | undefined, l: Locale) =>
  v && typeof v[l] === 'string' && v[l] !== '' ? (v[l] as string) : undefined;

export function rungLabel(r: Rung, l: Locale): string {
  const label = t('diagRung', r.rung);
  const exit = localText(r.exit, l);
  if (exit === undefined) return label;
  const via = localText(r.via, l);
  return via !== undefined ? t('diagRungVia', label, via, exit) : t('diagRungDirect', label, exit);
}

// The summary's two lines: working options of all with the traffic state, then the session's
// minutes with the number of switches.
export function summaryText(snap: Pick<Snapshot, 'rungs' | 'traffic_alive'>): string {
  const ok = snap.rungs.filter((r) => isOk(r.verdict)).length;
  const rungs = t('diagSummary', ok, snap.rungs.length);
  if (snap.traffic_alive === null) return rungs;
  return `${rungs} · ${t(snap.traffic_alive ? 'diagTrafficAlive' : 'diagTrafficIdle')}`;
}

// The session's length is the longer of the engine's count and the time since the window saw
// the connect (the engine counts from its first assessment, a few seconds after the connect
// began, and a snapshot may be older than the screen's clock).
export const sessionText = (snap: Pick<Snapshot, 'session_ms' | 'switches_in_session'>, connectedForMs = 0) =>
  `${t('diagSession', sessionMinutes(Math.max(snap.session_ms, connectedForMs)))} · ${t('diagSwitches', snap.switches_in_session)}`;

export const logsFooterText = (count: number) => (count === 0 ? t('noLogs') : t('logsFooter', count));

// The line under a rung's label: its state, the verdict and the direct tag.
export function rungDetail(r: Rung): string {
  const parts = [];
  if (r.current) parts.push(t('diagCurrent'));
  else if (r.quarantined) parts.push(t('diagQuarantined'));
  parts.push(verdictText(r.verdict));
  if (r.direct) parts.push(t('diagDirectTag'));
  return parts.join(' · ');
}

// Facts that say nothing at zero; From, Rungs and Attempts mean something even at 0.
const HIDDEN_AT_ZERO = new Set([
  'Minutes', 'Seconds', 'VolumeBytes', 'Windows', 'Pct', 'Resets', 'Timeouts', 'VolumeFails', 'Switches',
  'DnsFails', 'Candidates', 'Bytes', 'Dials', 'Stalls',
]);

export function explanation(h: HistoryEntry, l: Locale): string {
  const code = h.explanation.code;
  const head = (typeof code === 'string' ? explanationText(code, l) : undefined) ?? netText(h.public).text;
  const facts = (Array.isArray(h.explanation.facts) ? h.explanation.facts : [])
    .filter((f): f is [string, unknown] => Array.isArray(f) && typeof f[0] === 'string')
    .filter(([name, value]) => !(value === 0 && HIDDEN_AT_ZERO.has(name)))
    .map(([name, value]) => `${factLabel(name, l) ?? name}: ${String(value)}`);
  return facts.length === 0 ? head : `${head} (${facts.join(', ')})`;
}

// A history entry's time since the session began, as minutes ":" seconds.
export function historyTime(entryAt: number, snap: Pick<Snapshot, 'at_ms' | 'session_ms'>): string {
  const ms = Math.max(0, entryAt - (snap.at_ms - snap.session_ms));
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const HISTORY_SHOWN = 12;
export const newestHistory = (h: readonly HistoryEntry[]) => h.slice(-HISTORY_SHOWN).reverse();

export const BUNDLE_LOG_BYTES = 307_200;
const utf8 = new TextEncoder();

// The newest whole lines that fit, each counted as its UTF-8 length plus its line feed.
export function bundleLogs(lines: readonly string[], limit = BUNDLE_LOG_BYTES): string {
  let used = 0;
  let first = lines.length;
  for (let i = lines.length - 1; i >= 0; i--) {
    const cost = utf8.encode(lines[i]).length + 1;
    if (used + cost > limit) break;
    used += cost;
    first = i;
  }
  return lines.slice(first).join('\n');
}

export type LineTone = 'red' | 'yellow' | 'blue' | 'grey';
export function lineTone(line: string): LineTone {
  if (
    line.includes('] E:') || line.includes('error') || line.includes('Error') || line.includes('failed') ||
    (line.includes('XRAY: ') && line.toLowerCase().includes('err'))
  ) {
    return 'red';
  }
  if (line.includes('] W:') || line.includes('warning') || line.includes('Warning')) return 'yellow';
  if (line.includes('] XRAY:')) return 'blue';
  return 'grey';
}

// A new log list replaces the shown one unless it has the same length and the same last line.
export const logsChanged = (shown: readonly string[], next: readonly string[]) =>
  shown.length !== next.length || shown[shown.length - 1] !== next[next.length - 1];

export const sessionMinutes = (ms: number) => Math.max(1, Math.round(ms / 60_000));

// The platform name the diagnosis reports and the support bundle carry.
export function reportPlatform(ua: string): string {
  const s = ua.toLowerCase();
  if (s.includes('android')) return 'android';
  if (s.includes('windows')) return 'windows';
  if (s.includes('mac os')) return 'macos';
  if (s.includes('linux')) return 'linux';
  return 'unknown';
}
