// The heading a screen shows before its own contents are built.
import type { MainKey } from '../i18n';
import { t } from '../i18n';

export function ScreenHeading({ title }: { title: MainKey }) {
  return <h1 class="screen-title">{t(title)}</h1>;
}
