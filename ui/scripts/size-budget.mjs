// The page's size budget, over a built page (default ui/dist): the module script of index.html
// with the chunks it imports statically, minified and gzip; the style sheet; no image inlined
// into the style sheet; no WebAssembly. Prints the figures; exits 1 when over budget.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

// What the first paint loads; the screens behind other tabs are chunks loaded on demand.
const LIMITS = { scriptBytes: 150_000, scriptGzip: 50_000, styleBytes: 40_000 };

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const problems = [];

const asset = (src) => join(dist, src.replace(/^\//, ''));
const entry = /<script[^>]*type="module"[^>]*src="([^"]+)"/.exec(html)?.[1];
if (!entry) problems.push('index.html has no module script');

// The entry and everything it imports statically (import ... from "./x.js" or import "./x.js");
// dynamic import("./x.js") chunks load on demand and are not counted.
const seen = new Set();
function walk(file) {
  if (seen.has(file)) return;
  seen.add(file);
  const code = readFileSync(file, 'utf8');
  const re = /(?:^|[;}\s])import\s*(?:[\w$*{}\s,]+from\s*)?["']([^"']+\.js)["']/g;
  for (const m of code.matchAll(re)) walk(resolve(file, '..', m[1]));
}
if (entry) walk(asset(entry));
const scripts = [...seen];
const scriptBytes = scripts.reduce((n, f) => n + statSync(f).size, 0);
const scriptGzip = gzipSync(Buffer.concat(scripts.map((f) => readFileSync(f))), { level: 9 }).length;

const styles = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => asset(m[1]));
const styleBytes = styles.reduce((n, f) => n + statSync(f).size, 0);
for (const f of styles) {
  if (/url\(\s*["']?data:image\//i.test(readFileSync(f, 'utf8'))) problems.push(`${relative(dist, f)} inlines an image`);
}

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)],
  );
}
for (const f of files(dist)) if (f.endsWith('.wasm')) problems.push(`${relative(dist, f)} is WebAssembly`);

console.log(`page script: ${scriptBytes} bytes (limit ${LIMITS.scriptBytes}), ${scriptGzip} gzip (limit ${LIMITS.scriptGzip}); ${scripts.length} file(s)`);
console.log(`style sheet: ${styleBytes} bytes (limit ${LIMITS.styleBytes})`);
if (scriptBytes > LIMITS.scriptBytes) problems.push('page script over budget');
if (scriptGzip > LIMITS.scriptGzip) problems.push('page script (gzip) over budget');
if (styleBytes > LIMITS.styleBytes) problems.push('style sheet over budget');
for (const p of problems) console.error(`size budget: ${p}`);
process.exit(problems.length ? 1 : 0);
