// Opt-in link telemetry: a few anonymous numbers about the running path (handshake times and
// the best throughput), reported every 5 minutes.
import { ApiStatusError } from '../api/errors';

export interface PathDescriptor {
  relayId: string | null;
  nodeId: string | null;
  leg: 'relay' | 'node';
  sni: string | null;
  transport: string | null;
  host: string;
  port: unknown;
  stable: boolean;
}

export interface TelemetryDeps {
  enabled: () => boolean;
  now: () => number;
  traffic: () => Promise<unknown>;
  probe: (host: string, port: unknown, sni: string | null) => Promise<{ tlsMs: number | null } | null>;
  send: (report: Record<string, unknown>) => Promise<unknown>;
  platform: () => string;
}

export const REPORT_MS = 5 * 60_000;
const MAX_SAMPLES = 60;
const SAMPLE_GAP_MS = 15_000;

// The element at position ceil(q × count), counted from 1 and clamped to 1..count.
export function percentile(sorted: readonly number[], q: number): number {
  const i = Math.min(sorted.length, Math.max(1, Math.ceil(q * sorted.length)));
  return sorted[i - 1]!;
}

const endpointKey = (host: string, port: unknown, sni: string | null) => `${host}:${String(port ?? '')}:${sni ?? ''}`;

export function createLinkTelemetry(deps: TelemetryDeps) {
  let samples: number[] = [];
  let lastSampleAt = -Infinity;
  let best = 0;
  let counters: { rx: number; tx: number; at: number } | null = null;
  let stable = true;
  let pathKey: string | null = null;
  let endpoint: string | null = null;
  let reportAt: number | null = null;
  let busy = false;
  let failures = 0;
  let disabled = false;
  let everSent = false;

  function reset() {
    samples = [];
    lastSampleAt = -Infinity;
    best = 0;
    counters = null;
    stable = true;
    pathKey = null;
    endpoint = null;
    reportAt = null;
  }

  function pingSample(host: string, port: unknown, sni: string | null, sample: { tlsMs: number | null } | null) {
    if (!deps.enabled() || disabled || endpoint === null || endpointKey(host, port, sni) !== endpoint) return;
    if (!sample || sample.tlsMs === null || deps.now() - lastSampleAt < SAMPLE_GAP_MS) return;
    lastSampleAt = deps.now();
    samples.push(Math.round(sample.tlsMs));
    if (samples.length > MAX_SAMPLES) samples.shift();
  }

  function traffic(rx: number, tx: number, at: number) {
    const prev = counters;
    counters = { rx, tx, at };
    if (!prev || endpoint === null) return;
    const step = (at - prev.at) / 1000;
    if (step <= 0 || step > 90 || rx < prev.rx || tx < prev.tx) return;
    best = Math.max(best, (rx - prev.rx + (tx - prev.tx)) / step);
  }

  async function tick(path: PathDescriptor | null): Promise<void> {
    if (disabled || busy) return;
    if (!path || !deps.enabled()) {
      reset();
      return;
    }
    busy = true;
    try {
      const ep = endpointKey(path.host, path.port, path.sni);
      const key = [path.relayId ?? '', path.nodeId ?? '', ep].join('|');
      if (key !== pathKey) {
        samples = [];
        best = 0;
        stable = true;
        pathKey = key;
        endpoint = ep;
      }
      if (!path.stable) stable = false;
      if (reportAt === null) reportAt = deps.now() + REPORT_MS;
      try {
        const c = await deps.traffic();
        if (c && typeof c === 'object') {
          const { rx, tx } = c as { rx?: unknown; tx?: unknown };
          if (typeof rx === 'number' && typeof tx === 'number') traffic(rx, tx, deps.now());
        }
      } catch {
        // no counters this time
      }
      if (deps.now() < reportAt) return;
      reportAt = deps.now() + REPORT_MS;
      if (everSent) {
        while (samples.length < 3) {
          const s = await deps.probe(path.host, path.port, path.sni).catch(() => null);
          if (!s || s.tlsMs === null) break;
          samples.push(Math.round(s.tlsMs));
        }
      }
      const report = build(path);
      samples = [];
      best = 0;
      if (!report) return;
      try {
        await deps.send(report);
        failures = 0;
        everSent = true;
      } catch (e) {
        if (!(e instanceof ApiStatusError && e.status === 401) && ++failures >= 3) disabled = true;
      }
    } finally {
      busy = false;
    }
  }

  function build(path: PathDescriptor): Record<string, unknown> | null {
    const kbps = stable && best > 0 ? Math.round((best * 8) / 1000) : null;
    if (samples.length === 0 && kbps === null) return null;
    const r: Record<string, unknown> = { platform: deps.platform(), leg: path.leg };
    if (path.relayId) r.relay_id = path.relayId;
    if (path.nodeId) r.node_id = path.nodeId;
    if (path.sni) r.sni = path.sni;
    if (path.transport) r.transport = path.transport;
    if (samples.length > 0) {
      const sorted = [...samples].sort((a, b) => a - b);
      r.setup_p50_ms = percentile(sorted, 0.5);
      r.setup_p95_ms = percentile(sorted, 0.95);
    }
    if (kbps !== null) r.kbps = kbps;
    return r;
  }

  return { tick, pingSample, traffic, reset, disabled: () => disabled };
}
