// Serves a built page (ui/dist or a test build's own output) the way the shell does: "/" and
// any unknown path answer index.html, HTML carries the content security policy with a fresh
// style nonce that also replaces the page's nonce placeholder, and connect-src admits the
// build's API bases.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const NONCE_PLACEHOLDER = '__PELBUX_STYLE_NONCE__';
const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

export function pagePolicy(bases, nonce, webSite = 'pelbux.example') {
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    ['connect-src', "'self'", ...bases, `https://${webSite}`].join(' '),
    "img-src 'self' data:",
    "font-src 'self' data:",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

export async function startStaticServer({ dir, bases, webSite, port = 0, host = '127.0.0.1' }) {
  const root = normalize(dir + sep);
  const load = async (path) => {
    const file = normalize(join(root, decodeURIComponent(path)));
    if (!file.startsWith(root)) return null;
    try {
      return { file, data: await readFile(file) };
    } catch {
      return null;
    }
  };
  const server = http.createServer(async (req, res) => {
    const path = new URL(req.url, 'http://page').pathname;
    const hit = (path !== '/' && (await load(path))) || (await load('/index.html'));
    if (!hit) {
      res.writeHead(500);
      res.end('no index.html');
      return;
    }
    const type = MIME[extname(hit.file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    let body = hit.data;
    if (type.startsWith('text/html')) {
      const nonce = randomBytes(16).toString('base64');
      body = Buffer.from(body.toString('utf8').replaceAll(NONCE_PLACEHOLDER, nonce));
      headers['Content-Security-Policy'] = pagePolicy(bases, nonce, webSite);
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    url: `http://${host}:${server.address().port}`,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(() => r()));
    },
  };
}
