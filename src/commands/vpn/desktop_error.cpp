/*
 * Keeps an error's technical message apart from the text shown to the user. make_desktop_error
 * logs the message and leaves the user text unset; with_user_text may then override it, and the
 * readers fall back to the default of the error's kind. One table, indexed by kind, supplies both
 * names and default texts, so its order must match the enum.
 */
#include "commands/vpn/desktop_error.hpp"

#include <array>

#include "commands/vpn/tech_log.hpp"

namespace pelbux {
namespace {

// Both views point at string literals, so they stay valid for the whole run and can be handed out
// without copying.
struct KindInfo {
    std::string_view name;
    std::string_view text;
};

// Indexed by the kind's value.
constexpr std::array<KindInfo, kErrorKindCount> kKinds = {{
    {"Permission",
     "Не хватает прав администратора. Закройте PELBUX и запустите его от имени администратора."},
    {"TunDriver",
     "Не удалось создать сетевой адаптер PELBUX: система не дала установить драйвер. "
     "Перезагрузите компьютер и попробуйте снова."},
    {"AdapterDown",
     "Сетевой адаптер PELBUX не поднялся. Подключитесь ещё раз; если не помогает — "
     "перезагрузите компьютер."},
    {"Routes",
     "Не удалось прочитать или изменить сетевые маршруты системы. Отключите другие "
     "VPN-программы и попробуйте снова."},
    {"Network",
     "Сеть на компьютере недоступна или сменилась. Проверьте интернет и подключитесь снова."},
    {"PortBusy",
     "Локальный порт занят другой программой. Закройте другие VPN-клиенты и подключитесь снова."},
    {"CoreFailed",
     "Не удалось запустить ядро подключения. Перезапустите PELBUX; если не поможет — "
     "переустановите приложение."},
    {"FilesDamaged", "Файлы PELBUX недоступны или повреждены. Переустановите приложение."},
    {"AutostartRights", "Не удалось изменить автозапуск: для этого нужны права администратора."},
    {"UpdateFailed",
     "Не удалось установить обновление. Проверьте соединение и свободное место на диске, "
     "затем попробуйте снова."},
    {"FullTunnelUnsupported", "Полный туннель не поддерживается на этой системе."},
    {"ConnectFailed",
     "Не удалось подключиться. Попробуйте ещё раз, а если ошибка повторяется — пришлите логи в "
     "поддержку."},
}};

const KindInfo& info(ErrorKind kind) {
    // The remainder keeps the index inside the table: a value past the end wraps to the start
    // instead of reading out of bounds.
    return kKinds[static_cast<size_t>(kind) % kKinds.size()];
}

}  // namespace

std::string_view default_user_text(ErrorKind kind) {
    return info(kind).text;
}
std::string_view error_kind_name(ErrorKind kind) {
    return info(kind).name;
}

// The match is exact and case-sensitive, and the position found becomes the kind: "Routes" sits at
// index 3 and gives value 3.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].name == name) return static_cast<ErrorKind>(i);
    }
    return std::nullopt;
}

DesktopError make_desktop_error(ErrorKind kind, std::string message) {
    // Logging has to come first, because the next line moves the message away.
    tech_log(message);
    return DesktopError{std::move(message), std::nullopt, kind};
}

// The view may point into e's own text, so it must not be used after e is gone or changed.
std::string_view user_message(const DesktopError& e) {
    if (e.user_text) return *e.user_text;
    return default_user_text(e.kind);
}

// Copies the text, so the caller's buffer may go away. The kind and the logged message stay as
// they were, and nothing is logged again.
DesktopError with_user_text(DesktopError e, std::string_view text) {
    e.user_text = std::string(text);
    return e;
}

// Returns an owned string, moved out of e or copied from the table, so it is the form to use when
// the error is about to be destroyed.
std::string into_user_message(DesktopError e) {
    if (e.user_text) return std::move(*e.user_text);
    return std::string(default_user_text(e.kind));
}

std::string display_desktop_error(const DesktopError& e) {
    return std::string(user_message(e));
}

// Streams the user text, not the technical message, which has to be read from the error itself.
std::ostream& operator<<(std::ostream& os, const DesktopError& e) {
    return os << user_message(e);
}

}  // namespace pelbux
