// The amber notice shown while the API's mirror is the base in use; it follows every change of
// the route.
import { useEffect, useState } from 'preact/hooks';

import { isMirrorActive, onApiRouteChange } from '../api';
import { t } from '../i18n';

export function MirrorNotice() {
  const [active, setActive] = useState(isMirrorActive);
  useEffect(() => {
    setActive(isMirrorActive());
    return onApiRouteChange(() => setActive(isMirrorActive()));
  }, []);
  if (!active) return null;
  return (
    <div class="mirror-notice" data-testid="mirror-notice" role="status">
      {t('apiMirrorActive')}
    </div>
  );
}
