// The change log of an update offer as the banner lists it: the text before the first
// "<details", one entry per line, headings and blank lines dropped, bold marks removed and
// list marks drawn as bullets.
export function cleanChangelog(text: unknown): string[] {
  if (typeof text !== 'string') return [];
  const cut = text.search(/<details/i);
  const head = cut < 0 ? text : text.slice(0, cut);
  return head
    .split(/\r?\n|\r/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'))
    .map((l) => l.replaceAll('**', '').replace(/^[-*]\s+/, '• '));
}
