// The logs tab: the diagnostics picture ("state") and the live log lines ("logs").
import { ArrowDownToLine, Eraser, FileDown, RefreshCw } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { ep } from '../api';
import { BUILT_IN_VERSION, failureKind, failureText, invoke } from '../bridge';
import { backendFailureText } from '../i18n/backend';
import {
  bundleLogs,
  explanation,
  historyTime,
  lineTone,
  logsChanged,
  logsFooterText,
  netHeadline,
  newestHistory,
  readSnapshot,
  reportPlatform,
  rungDetail,
  rungDot,
  rungLabel,
  rungOrder,
  sessionText,
  whyText,
  type Snapshot,
  summaryText,
} from '../diag/model';
import { LocaleStore, t, tt } from '../i18n';
import { isRecord } from '../storage/kv';
import { VpnStore } from '../stores/vpn';
import { useStore } from '../lib/use-store';
import { useInterval } from '../lib/timers';
import { ModeButton } from './parts';

export function LogsScreen() {
  const [tab, setTab] = useState<'state' | 'logs'>('state');
  useStore(LocaleStore, (s) => s.locale);
  return (
    <div class="screen" data-screen="logs">
      <h1 class="screen-title">{t('diagnostics')}</h1>
      <div class="mode-group" role="group">
        <ModeButton active={tab === 'state'} testid="diag-tab-state" onClick={() => setTab('state')}>
          {t('diagTabState')}
        </ModeButton>
        <ModeButton active={tab === 'logs'} testid="diag-tab-logs" onClick={() => setTab('logs')}>
          {t('diagTabLogs')}
        </ModeButton>
      </div>
      {tab === 'state' ? <DiagState /> : <LogLines />}
    </div>
  );
}

async function getLogs(): Promise<string[]> {
  const v = await invoke<unknown>('get_vpn_logs');
  return Array.isArray(v) ? v.map((x) => String(x)) : [];
}

function DiagState() {
  const locale = useStore(LocaleStore, (s) => s.locale);
  const connectedSince = useStore(VpnStore, (s) => s.connectedSince);
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [pinned, setPinned] = useState<number | null>(null);
  const [pinError, setPinError] = useState('');
  const [checking, setChecking] = useState(false);
  const [sending, setSending] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  const [sendError, setSendError] = useState(false);
  const mounted = useRef(true);

  const load = async () => {
    let v: unknown = null;
    try {
      v = await invoke<unknown>('get_diagnostics');
    } catch {
      v = null;
    }
    if (mounted.current) setSnap(readSnapshot(v));
  };

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, []);
  useInterval(() => void load(), 3_000);

  const recheck = () => {
    setChecking(true);
    setTimeout(() => mounted.current && setChecking(false), 600);
    void load();
  };

  const pin = (rung: number) => {
    if (rung === pinned) return;
    setPinned(rung);
    setPinError('');
    invoke('set_manual_rung', { rung }).catch(() => {
      if (!mounted.current) return;
      setPinned(null);
      setPinError(t('diagPinFailed'));
    });
  };
  const release = () => {
    setPinned(null);
    invoke('set_manual_rung', { rung: null }).catch(() => undefined);
  };

  const send = async () => {
    if (!snap || sending) return;
    setSending(true);
    setCode(null);
    setSendError(false);
    let lines: string[] = [];
    try {
      lines = await getLogs();
    } catch {
      lines = [];
    }
    try {
      const answer = await ep.diagnosticsBundle({
        platform: reportPlatform(navigator.userAgent),
        app_version: BUILT_IN_VERSION,
        snapshot: snap.raw,
        logs: bundleLogs(lines),
      });
      if (!mounted.current) return;
      if (isRecord(answer) && (typeof answer.code === 'string' || typeof answer.code === 'number')) setCode(String(answer.code));
      else setSendError(true);
    } catch {
      if (mounted.current) setSendError(true);
    } finally {
      if (mounted.current) setSending(false);
    }
  };

  if (!snap) {
    return (
      <p class="glass block row-desc" data-testid="diag-unavailable">
        {t('diagUnavailable')}
      </p>
    );
  }
  const net = netHeadline(snap);
  const last = snap.history[snap.history.length - 1];
  const hint = pinError !== '' ? pinError : pinned === null ? t('diagPinHint') : t('diagPinnedHint', pinned);

  return (
    <div class="diag">
      <section class="glass block">
        <div class="row start">
          <span class={`dot ${net.tone}`} aria-hidden="true" />
          <span class={`row-label grow ${net.tone}`} data-testid="diag-net">{net.text}</span>
          <button type="button" class={checking ? 'icon-button spin' : 'icon-button'} data-testid="diag-recheck" aria-label={t('diagRecheck')} title={t('diagRecheck')} onClick={recheck}>
            <RefreshCw size={16} aria-hidden="true" />
          </button>
        </div>
        <p class="row-desc">{summaryText(snap)}</p>
        <p class="row-desc">{sessionText(snap, connectedSince !== null ? Date.now() - connectedSince : 0)}</p>
      </section>
      {last && (
        <section class="glass block">
          <h2 class="block-title">{t('diagWhy')}</h2>
          <p data-testid="diag-why">{whyText(last, snap, locale)}</p>
        </section>
      )}
      <section class="glass block">
        <h2 class="block-title">{t('diagMap')}</h2>
        <ul class="rung-list">
          {rungOrder(snap.rungs).map((r) => (
            <li key={r.rung}>
              <button
                type="button"
                class={`rung${r.current ? ' current' : ''}${pinned === r.rung ? ' pinned' : ''}`}
                data-testid="diag-rung"
                data-rung={String(r.rung)}
                data-pinned={pinned === r.rung ? 'true' : undefined}
                onClick={() => pin(r.rung)}
              >
                <span class={`dot ${rungDot(r.verdict)}`} aria-hidden="true" />
                <span class="rung-text">
                  <span class="row-label">{rungLabel(r, locale)}</span>
                  <span class="row-desc">{rungDetail(r)}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
        <p class={pinError !== '' ? 'note red' : 'note'} data-testid="diag-pin-hint">{hint}</p>
        {pinned !== null && (
          <button type="button" class="btn-secondary" data-testid="diag-pin-release" onClick={release}>
            {t('diagPinRelease')}
          </button>
        )}
      </section>
      <section class="glass block">
        <button type="button" class="btn-primary" data-testid="diag-send" disabled={sending} onClick={() => void send()}>
          {sending ? t('diagSending') : t('diagSend')}
        </button>
        {code !== null ? (
          <p class="note green mono" data-testid="diag-send-result">{t('diagSentCode', code)}</p>
        ) : sendError ? (
          <p class="note red" data-testid="diag-send-result">{t('diagSendError')}</p>
        ) : null}
      </section>
      {snap.history.length > 1 && (
        <section class="glass block">
          <h2 class="block-title">{t('diagHistory')}</h2>
          <ul class="history-list">
            {newestHistory(snap.history).map((h, i) => (
              <li key={i} data-testid="diag-history-item">
                <span class="mono history-time">{historyTime(h.at_ms, snap)}</span>
                <span class="history-text">{explanation(h, locale)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

const FOLLOW_SLACK_PX = 24;

// The dictionaries have no words of their own for following and exporting the log, and their
// key set is fixed: the two labels are built from the log's own heading, "Logs ↓" for jumping
// to (and staying at) the newest line and "Logs · .txt" for saving them as a text file.
export function logButtonLabels(): { follow: string; export: string; refresh: string; clear: string } {
  return {
    follow: `${t('logs')} ↓`,
    export: `${t('logs')} · .txt`,
    refresh: t('refreshNow'),
    clear: tt('confirmDelete'),
  };
}

function LogLines() {
  const [lines, setLines] = useState<string[]>([]);
  const [follow, setFollow] = useState(true);
  const [notice, setNotice] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef<string[]>([]);
  const mounted = useRef(true);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();

  const load = async () => {
    try {
      const next = await getLogs();
      if (mounted.current && logsChanged(shown.current, next)) {
        shown.current = next;
        setLines(next);
      }
    } catch {
      if (mounted.current && shown.current.length === 0) {
        shown.current = [t('logsUnavailable')];
        setLines(shown.current);
      }
    }
  };
  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
    };
  }, []);
  useInterval(() => void load(), 2_000);

  const toBottom = () => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  useLayoutEffect(() => {
    if (follow) toBottom();
  }, [lines, follow]);

  const onScroll = () => {
    const el = box.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight > FOLLOW_SLACK_PX) setFollow(false);
  };

  const showNotice = (text: string, ms: number) => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => mounted.current && setNotice(null), ms);
  };
  const exportLogs = async () => {
    try {
      // The page's language names the save dialog's file filter.
      const path = await invoke<unknown>('export_vpn_logs', { locale: LocaleStore.getState().locale });
      if (mounted.current) showNotice(t('logsExported', String(path)), 5_000);
    } catch (e) {
      const text = failureText(e);
      if (text === 'Отменено' || text === 'Cancelled' || failureKind(e) === 'Cancelled' || !mounted.current) return;
      showNotice(text !== '' ? backendFailureText(e) : t('logsExportError'), 4_000);
    }
  };
  const clear = async () => {
    try {
      await invoke('clear_vpn_logs');
    } catch {
      // ignored: the list empties either way
    }
    shown.current = [];
    if (mounted.current) setLines([]);
  };

  const labels = logButtonLabels();
  return (
    <section class="glass block logs">
      <div class="row">
        <h2 class="block-title">{t('logs')}</h2>
        <span class="row-spacer" />
        <button
          type="button"
          class={follow ? 'icon-button accent' : 'icon-button'}
          data-testid="logs-follow"
          aria-pressed={follow ? 'true' : 'false'}
          aria-label={labels.follow}
          title={labels.follow}
          onClick={() => {
            setFollow(true);
            toBottom();
          }}
        >
          <ArrowDownToLine size={16} aria-hidden="true" />
        </button>
        <button type="button" class="icon-button" data-testid="logs-export" aria-label={labels.export} title={labels.export} onClick={() => void exportLogs()}>
          <FileDown size={16} aria-hidden="true" />
        </button>
        <button type="button" class="icon-button" data-testid="logs-refresh" aria-label={labels.refresh} title={labels.refresh} onClick={() => void load()}>
          <RefreshCw size={16} aria-hidden="true" />
        </button>
        <button type="button" class="icon-button" data-testid="logs-clear" aria-label={labels.clear} title={labels.clear} onClick={() => void clear()}>
          <Eraser size={16} aria-hidden="true" />
        </button>
      </div>
      {notice !== null && <p class="note logs-notice" data-testid="logs-notice">{notice}</p>}
      <div class="log-box mono" ref={box} onScroll={onScroll}>
        {lines.map((l, i) => (
          <div key={i} class={`log-line ${lineTone(l)}`} data-testid="log-line" data-level={lineTone(l)}>
            {l}
          </div>
        ))}
      </div>
      <p class="row-desc" data-testid="logs-footer">
        {logsFooterText(lines.length)}
      </p>
    </section>
  );
}
