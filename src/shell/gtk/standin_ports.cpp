/*
 * Answers desktop-service calls with fixed results and keeps no state. Requests to change
 * something return an error text, while the yes-or-no questions, exists and is_enabled, get a
 * plain false that callers need not treat as a failure.
 */
#include "shell/gtk/standin_ports.hpp"

namespace pelbux::shell::gtk {

Result<void, std::string> NoTray::create(TrayIconSpec) { return unexpected(std::string("no tray on this desktop")); }
bool NoTray::exists(const std::string&) { return false; }
Result<void, std::string> NoTray::set_tooltip(const std::string&, const std::string&) {
    return unexpected(std::string("no tray on this desktop"));
}

Result<void, std::string> NoLinkScheme::register_scheme(const std::string&) {
    return unexpected(std::string("link-scheme registration is not available"));
}

Result<void, std::string> NoAutostart::enable() { return unexpected(std::string("launch at login is not available")); }
Result<void, std::string> NoAutostart::disable() { return unexpected(std::string("launch at login is not available")); }
Result<bool, std::string> NoAutostart::is_enabled() { return false; }

SaveDialogOutcome NoSaveDialog::save_file(const SaveDialogRequest&) {
    SaveDialogOutcome out;
    // Unavailable and not Cancelled, so the caller does not take this for a user who dismissed a
    // dialog.
    out.kind = SaveDialogOutcome::Kind::Unavailable;
    out.reason = "no save dialog in this build";
    return out;
}

// An error and not an empty optional, which would mean a working store that holds no token.
Result<std::optional<std::string>, std::string> NoSecretStore::get_token() {
    return unexpected(std::string("secret store not available"));
}
Result<void, std::string> NoSecretStore::set_token(const std::string&) {
    return unexpected(std::string("secret store not available"));
}
Result<void, std::string> NoSecretStore::clear_token() {
    return unexpected(std::string("secret store not available"));
}

}  // namespace pelbux::shell::gtk
