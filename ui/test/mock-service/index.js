// A mock of the VPN service for the page's browser tests: two loopback ports (primary and
// mirror) over one shared state, CORS on every answer, the Bearer check on /api/*, faults per
// port, method and path, a request log, and a control API. Node's http only; started and
// stopped by the tests.
import http from 'node:http';

import * as auth from './routes/auth.js';
import * as core from './routes/core.js';
import * as settingsData from './routes/settings-data.js';
import * as vpn from './routes/vpn.js';
import { createState } from './state.js';

// Route modules; each exports `routes` and `defaults` (its part of the state).
const MODULES = [core, auth, vpn, settingsData];
const ROUTES = MODULES.flatMap((m) => m.routes);
// Paths under /api/ that answer without a session.
const OPEN = new Set(ROUTES.filter((r) => r.auth === false).map((r) => r.path));

function cors(req, res) {
  res.setHeader('Access-Control-Allow-Origin', req.headers.origin || '*');
  res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, DELETE, OPTIONS');
  res.setHeader('Vary', 'Origin');
}

function send(res, status, body) {
  if (status === 204 || body === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  if (typeof body === 'string') {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(body);
    return;
  }
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(''));
  });
}

function parseJson(text) {
  if (text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function matches(route, method, path) {
  if (route.method !== method) return null;
  if (typeof route.path === 'string') return route.path === path ? [] : null;
  const m = route.path.exec(path);
  return m ? m.slice(1) : null;
}

// startMockService({ports: [primary, mirror]}) — ports 0 pick free ones.
export async function startMockService({ ports = [0, 0], host = '127.0.0.1' } = {}) {
  const state = createState(MODULES.map((m) => m.defaults));
  let log = [];
  let faults = [];
  const sockets = new Set();
  const names = ['primary', 'mirror'];
  const servers = [];
  const bound = [];

  function takeFault(portName, method, path) {
    const i = faults.findIndex(
      (f) =>
        (f.port === undefined || f.port === portName) &&
        (f.method === undefined || f.method === method) &&
        (f.path === undefined || f.path === path),
    );
    if (i < 0) return null;
    const f = faults[i];
    if (f.times !== undefined) {
      f.times -= 1;
      if (f.times <= 0) faults.splice(i, 1);
    }
    return f;
  }

  function control(method, path, body) {
    const b = body && typeof body === 'object' ? body : {};
    switch (`${method} ${path}`) {
      case 'POST /__mock/reset':
        api.reset();
        return { status: 204 };
      case 'GET /__mock/state':
        return { status: 200, body: state.get() };
      case 'POST /__mock/state':
        state.merge(b);
        return { status: 204 };
      case 'POST /__mock/faults':
        api.addFault(b);
        return { status: 204 };
      case 'DELETE /__mock/faults':
        faults = [];
        return { status: 204 };
      case 'GET /__mock/log':
        return { status: 200, body: log };
      case 'DELETE /__mock/log':
        log = [];
        return { status: 204 };
      case 'POST /__mock/device-codes/approve':
        return api.approveDeviceCode(b.code, b.token) ? { status: 204 } : { status: 404, body: { error: 'no such code' } };
      case 'POST /__mock/device-codes/expire':
        return api.expireDeviceCode(b.code) ? { status: 204 } : { status: 404, body: { error: 'no such code' } };
      default:
        return { status: 404, body: { error: 'no such control' } };
    }
  }

  async function serve(portName, req, res) {
    cors(req, res);
    const url = new URL(req.url, 'http://mock');
    const method = req.method;
    const path = url.pathname;
    const text = await readBody(req);
    const body = parseJson(text);
    if (method === 'OPTIONS') return send(res, 204);
    if (path.startsWith('/__mock/')) {
      const r = control(method, path, body);
      return send(res, r.status, r.body);
    }
    log.push({
      port: portName,
      method,
      path,
      query: Object.fromEntries(url.searchParams),
      authorization: req.headers.authorization ?? null,
      body: body ?? null,
      at: Date.now(),
    });

    const fault = takeFault(portName, method, path);
    if (fault) {
      if (fault.kind === 'refuse') return void req.socket.destroy();
      if (fault.kind === 'hang') return; // the socket stays open until stop()
      if (fault.kind === 'status') return send(res, fault.status ?? 500, fault.body ?? { error: 'mock fault' });
      if (fault.kind === 'nonjson') return send(res, fault.status ?? 200, fault.body ?? '<html>not json</html>');
      if (fault.kind === 'delay') await new Promise((r) => setTimeout(r, fault.ms ?? 1000));
    }

    for (const route of ROUTES) {
      const params = matches(route, method, path);
      if (!params) continue;
      if (path.startsWith('/api/') && !OPEN.has(route.path)) {
        const auth = req.headers.authorization ?? '';
        const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
        if (!state.get().tokens.includes(token)) return send(res, 401, { error: 'unauthorized' });
      }
      const ctx = { port: portName, method, path, params, query: url.searchParams, body, state: state.get(), headers: req.headers };
      const r = await route.handle(ctx);
      return send(res, r.status, r.body);
    }
    if (path.startsWith('/api/') && !OPEN.has(path)) {
      const auth = req.headers.authorization ?? '';
      if (!state.get().tokens.includes(auth.startsWith('Bearer ') ? auth.slice(7) : '')) {
        return send(res, 401, { error: 'unauthorized' });
      }
    }
    return send(res, 404, { error: 'not found' });
  }

  for (let i = 0; i < 2; i++) {
    const server = http.createServer((req, res) => {
      serve(names[i], req, res).catch((e) => send(res, 500, { error: String(e && e.message) }));
    });
    server.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(ports[i], host, resolve);
    });
    servers.push(server);
    bound.push(server.address().port);
  }

  const api = {
    primary: `http://${host}:${bound[0]}`,
    mirror: `http://${host}:${bound[1]}`,
    ports: bound,
    state: () => state.get(),
    setState: (patch) => state.merge(patch),
    // {port?: 'primary'|'mirror', method?, path?, kind: 'refuse'|'hang'|'status'|'nonjson'|'delay',
    //  status?, body?, ms?, times?}
    addFault: (f) => void faults.push({ ...f }),
    clearFaults: () => void (faults = []),
    log: (filter = {}) =>
      log.filter((e) => Object.entries(filter).every(([k, v]) => e[k] === v)).map((e) => ({ ...e })),
    clearLog: () => void (log = []),
    reset() {
      state.reset();
      log = [];
      faults = [];
    },
    approveDeviceCode(code, token) {
      const c = state.get().deviceCodes[code];
      if (!c) return false;
      c.approved = true;
      if (token) c.token = token;
      return true;
    },
    expireDeviceCode(code) {
      const c = state.get().deviceCodes[code];
      if (!c) return false;
      c.expired = true;
      return true;
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await Promise.all(servers.map((s) => new Promise((r) => s.close(() => r()))));
    },
  };
  return api;
}
