// Every text from the service or the backend is rendered as text: no page source may parse
// HTML out of a string. Exits 1 naming each place that does.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';

const FORBIDDEN = ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'dangerouslySetInnerHTML', 'document.write'];
const root = resolve(process.argv[2] ?? new URL('../src', import.meta.url).pathname);

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : /\.(ts|tsx|js|jsx|mjs)$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

const hits = [];
for (const f of files(root)) {
  readFileSync(f, 'utf8')
    .split('\n')
    .forEach((line, i) => {
      for (const word of FORBIDDEN) if (line.includes(word)) hits.push(`${relative(root, f)}:${i + 1}: ${word}`);
    });
}
for (const h of hits) console.error(h);
console.log(hits.length ? `${hits.length} place(s) parse HTML from a string` : 'no HTML parsing from strings');
process.exit(hits.length ? 1 : 0);
