import { Fragment } from 'preact';

// A text that changes every second, such as the live speed's figures, written as a new text
// node on each change instead of by rewriting the old node's characters. WebKitGTK paints a
// replaced node from its own paint timer, but a changed text node asks for a frame from the
// display link, which then keeps ticking in the UI process for some twenty frames after the one
// it drew: a window left open on the connected screen would pay that every second.
export function FreshText({ text }: { text: string }) {
  return <Fragment key={text}>{text}</Fragment>;
}
