// A module the checks load with import() at run time, as the page loads its screens.
export const loaded = 'lazy-chunk';
