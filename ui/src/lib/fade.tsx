// Fades its children in when mounted. The animation is a class from the style sheet (the page
// never inserts style elements); the duration is a CSS variable set through CSSOM.
import type { ComponentChildren } from 'preact';

export function Fade({ ms = 180, children, testid }: { ms?: number; children: ComponentChildren; testid?: string }) {
  return (
    <div class="fade-in" style={{ '--fade-ms': `${ms}ms` }} data-testid={testid}>
      {children}
    </div>
  );
}
