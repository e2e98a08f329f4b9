// The sign-in screen, shown while no session token is held.
import { t } from '../i18n';

export function SignInScreen() {
  return (
    <div class="screen signin">
      <img class="signin-logo" src="/icon.svg" alt="" />
      <h1 class="screen-title">{t('authLoginBtn')}</h1>
    </div>
  );
}
