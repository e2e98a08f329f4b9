// Texts of this page beyond the main dictionary, in both languages: what the screens say where
// the main dictionary has no words (a service that cannot be reached, a way forward from a
// missing key), and the English words for the backend's failures, which the backend writes in
// Russian only.
type Pair = readonly [ru: string, en: string];

export const OWN_TEXTS = {
  serviceUnreachable: [
    'Сервис сейчас недоступен — проверьте подключение к интернету. Приложение продолжает попытки.',
    'The service cannot be reached right now — check your internet connection. The app keeps trying.',
  ],
  reloadAccountData: ['Загрузить данные снова', 'Load the data again'],
  // A phone setting changed while a session runs: the session keeps the mode it connected with.
  phoneNextConnectOn: [
    'Режим через телефон включится при следующем подключении',
    'Phone mode turns on at the next connect',
  ],
  phoneNextConnectOff: [
    'Режим через телефон выключится при следующем подключении',
    'Phone mode turns off at the next connect',
  ],
  // The window's link to the tunnel service.
  engineLinkLost: [
    'Служба туннеля PELBUX не отвечает: она остановлена или перезапускается. Окно подключится к ней, как только она заработает.',
    'The PELBUX tunnel service is not answering: it has stopped or is restarting. The window reconnects as soon as it runs.',
  ],
  engineLinkBack: ['Служба туннеля PELBUX снова на связи', 'The PELBUX tunnel service is back'],
  engineSessionEnded: [
    'Соединение прервано: служба туннеля PELBUX остановилась',
    'The connection ended: the PELBUX tunnel service stopped',
  ],
  // A sign-in link opened from outside: taken only once the user has seen whose account it is.
  linkSignInTitle: ['Войти по ссылке?', 'Sign in from a link?'],
  linkSignInAccount: [
    'По ссылке выполняется вход в аккаунт «{0}». Входите, только если это ваш аккаунт и ссылку открыли вы.',
    'The link signs in to the account "{0}". Sign in only if this is your account and you opened the link.',
  ],
  linkSignInConfirm: ['Войти', 'Sign in'],
  linkSignInCancel: ['Отмена', 'Cancel'],
  linkSignInInvalid: [
    'Ссылка для входа недействительна или устарела',
    'The sign-in link is not valid or has expired',
  ],
  // A blocked link's notice by the engine's reading of the cause: the provider's blocking with
  // no other server in the list to switch to, no network outside the tunnel either, and no
  // reading of the cause yet.
  linkBlockedOne: [
    'Трафик не проходит через сервер — возможно, блокировка провайдера.',
    'Traffic is not passing through the server — possibly ISP blocking.',
  ],
  linkNoNetwork: [
    'Сети нет: трафик не проходит ни через туннель, ни мимо него.',
    'No network: traffic passes neither through the tunnel nor outside it.',
  ],
  linkBlockedChecking: [
    'Трафик не проходит через сервер — проверяю, в чём причина.',
    'Traffic is not passing through the server — checking why.',
  ],
  // The phone's password field while a password is stored: the backend does not answer it.
  phonePasswordSaved: ['Сохранён — введите новый, чтобы сменить', 'Saved — type a new one to change it'],
} as const satisfies Record<string, Pair>;

export type OwnKey = keyof typeof OWN_TEXTS;

// The group whose members the tunnel service serves, as the build set it.
const ENGINE_GROUP =
  (typeof __PELBUX_SETTINGS__ === 'undefined' ? undefined : __PELBUX_SETTINGS__.PELBUX_ENGINE_GROUP) || 'pelbux';

// English texts of the backend's failures by their kind. The error kinds carry the default
// meaning of their class; a user text the backend chose at the place of failure is more
// specific in Russian, and the English page shows its class's words. Kinds the page never
// shows (launch-at-login rights, a cancelled dialog) fall to `Other`.
export const BACKEND_EN: Readonly<Record<string, string>> = {
  Permission: 'PELBUX lacks administrator rights. Close PELBUX and start it as administrator.',
  TunDriver: 'Could not create the PELBUX network adapter. Restart the computer and try again.',
  AdapterDown: 'The PELBUX network adapter did not come up. Connect again; if that does not help, restart the computer.',
  Routes: "Could not read or change the system's network routes. Turn off other VPN programs and try again.",
  Network: 'The network is unavailable or has changed, or the phone did not answer. Check the internet and connect again.',
  PortBusy: 'A local port is taken by another program. Close other VPN clients and connect again.',
  CoreFailed: 'Could not start the connection core. Restart PELBUX; if that does not help, reinstall the app.',
  FilesDamaged: 'PELBUX files are missing or damaged. Reinstall the app.',
  UpdateFailed: 'Could not install the update. Check the connection and free disk space, then try again.',
  FullTunnelUnsupported: 'System IPv6 is on, and the full tunnel cannot work with it. Turn IPv6 off and try again.',
  ConnectFailed: 'Could not connect. Try again, and if the error repeats, send the logs to support.',
  ConnectCancelled: 'The connect was cancelled: the tunnel was disconnected while it was being set up.',
  NoLogs: 'There are no logs to export.',
  ExportWriteFailed: 'Could not save the log file. Choose another folder and try again.',
  PhoneProxy: 'The phone did not answer as a proxy. Check its address, port and login.',
  PhoneSettings: 'Could not save the phone settings. Check the address and port.',
  UpdateRefused: 'Automatic update does not work on this system. Download the new version from the website.',
  EngineUnavailable:
    'The PELBUX tunnel service is not running. Start it (sudo systemctl enable --now pelbux-engine.service) and try again.',
  EngineNotMember: `You are not in the group ${ENGINE_GROUP}, and the PELBUX tunnel service serves only its members. Add yourself to it (sudo usermod -aG ${ENGINE_GROUP} $USER), then sign out and sign in again.`,
  EngineBusy:
    'The PELBUX tunnel service did not take the connection: your user holds too many connections to it. Close the extra PELBUX windows; this one connects by itself.',
  Other: 'The app could not finish this. Try again; if it keeps failing, send the logs to support.',
};
