// The page's modules import in one direction only: a module never reaches itself through its
// imports, static or dynamic. A circle makes the evaluation order decide whether a binding is
// there yet, and it ties the two sides so neither can be built or tested without the other.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

type Sources = Record<string, string>;

// The relative specifiers of one source: `import … from`, `export … from`, `import '…'` and
// `import('…')`; comments are dropped first so a mention of an import in prose does not count.
function specifiers(source: string): string[] {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const re = /\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g;
  return [...code.matchAll(re)].map((m) => m[1] ?? m[2]).filter((s) => s.startsWith('.'));
}

function target(from: string, spec: string, sources: Sources): string | undefined {
  const base = join(from, '..', spec);
  return ['', '.ts', '.tsx', '.d.ts', '/index.ts', '/index.tsx'].map((x) => base + x).find((f) => f in sources);
}

// The first circle found, as the path of files from a module back to itself; empty when none.
function findCircle(sources: Sources): string[] {
  const edges = new Map(
    Object.entries(sources).map(([f, s]) => [f, specifiers(s).flatMap((spec) => target(f, spec, sources) ?? [])]),
  );
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (f: string): string[] => {
    const at = path.indexOf(f);
    if (at >= 0) return [...path.slice(at), f];
    if (done.has(f)) return [];
    path.push(f);
    for (const g of edges.get(f) ?? []) {
      const circle = visit(g);
      if (circle.length) return circle;
    }
    path.pop();
    done.add(f);
    return [];
  };
  for (const f of edges.keys()) {
    const circle = visit(f);
    if (circle.length) return circle;
  }
  return [];
}

function pageSources(root: string): Sources {
  const walk = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(join(dir, e.name)) : /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
    );
  return Object.fromEntries(walk(root).map((f) => [relative(root, f), readFileSync(f, 'utf8')]));
}

describe('import circles', () => {
  it.each([
    ['a dynamic import back', { 'a.ts': "const m = () => import('./b');", 'b.ts': "import { x } from './a';" }, ['a.ts', 'b.ts', 'a.ts']],
    [
      'a ring through a directory index, a multi-line import and a re-export',
      {
        'x/index.ts': "export * from '../y';",
        'y.tsx': "import {\n  z,\n  w,\n} from './z';",
        'z.ts': "import type { T } from './x';",
      },
      ['x/index.ts', 'y.tsx', 'z.ts', 'x/index.ts'],
    ],
    ['a side-effect import of itself', { 'a.ts': "import './a.ts';" }, ['a.ts', 'a.ts']],
    [
      'only comments, packages and missing files',
      {
        'a.ts': "// import { b } from './b';\n/* import('./b') */\nimport { h } from 'preact';\nimport './gone';",
        'b.ts': "import { a } from './a';",
      },
      [],
    ],
  ])('%s', (_, sources, circle) => {
    expect(findCircle(sources)).toEqual(circle);
  });

  it('the page has none', () => {
    const root = resolve(import.meta.dirname, '../src');
    expect(existsSync(join(root, 'main.tsx'))).toBe(true);
    expect(findCircle(pageSources(root))).toEqual([]);
  });
});
