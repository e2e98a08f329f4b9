import { render } from 'preact';

import { notifyRendered } from './bridge';
import { Root } from './frame/root';
import './styles.css';

const root = document.getElementById('root');
if (root) {
  // Replaces the boot spinner that index.html shows until the script has run.
  root.replaceChildren();
  render(<Root />, root);
  notifyRendered();
}
