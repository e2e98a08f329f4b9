import { render } from 'preact';

import { notifyRendered } from './bridge';
import { Root } from './frame/root';
import { presets } from './presets';
import './styles.css';
import { installVpn } from './vpn/wiring';

installVpn();

const root = document.getElementById('root');
if (root) {
  // Replaces the boot spinner that index.html shows until the script has run.
  root.replaceChildren();
  render(<Root />, root);
  notifyRendered();
  // The account presets' triggers run for the page's life.
  presets.start();
}
