// The service's API bases, compiled in by the build (primary first, then the mirror, then any
// further bases). Nothing at run time can change the list: a settable base would let a script
// send the session token anywhere.
declare const __PELBUX_API_BASES__: readonly string[];

export const API_BASES: readonly string[] = dedupe(
  typeof __PELBUX_API_BASES__ === 'undefined' ? ['https://api.pelbux.example', 'https://api2.pelbux.example'] : __PELBUX_API_BASES__,
);

function dedupe(list: readonly string[]): string[] {
  return list.filter((b, i) => b !== '' && list.indexOf(b) === i);
}
