/*
 * Keeps one token either in the Secret Service, through libsecret's blocking calls, or in a file
 * store, and settles lazily on one of them. Each token operation takes the mutex, picks the file
 * at once when no session bus address is known, and otherwise tries the service. The first call
 * that succeeds fixes the service; a first call that fails as unreachable fixes the file and is
 * repeated there. Any other failure leaves the choice open and goes back to the caller as text.
 */
#include "shell/gtk/secret_store_libsecret.hpp"

#include <utility>

#include "shell/gtk/session_bus.hpp"

namespace pelbux::shell::gtk {
namespace {

constexpr const char* kLabel = "PELBUX session token";

// Errors that mean "no Secret Service here", as opposed to a service that answered with a
// failure (a locked or refused collection), which is reported to the caller instead.
bool is_unreachable(const GError* err) {
    // A null error does not count as unreachable, so a store that fails without details never
    // triggers the fallback.
    if (!err) return false;
    if (err->domain == G_DBUS_ERROR) {
        switch (err->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_TIMEOUT:
                return true;
            default:
                return false;
        }
    }
    // No bus connection at all.
    return err->domain == G_IO_ERROR && err->code != G_IO_ERROR_CANCELLED;
}

// Returns a copy, so the text outlives the g_clear_error that follows in the callers.
std::string message_of(const GError* err) {
    return err && err->message ? err->message : "хранилище секретов не ответило";
}

}  // namespace

LibsecretStore::LibsecretStore(std::string app_id, std::string app_config_dir, Note note)
    : app_id_(std::move(app_id)), file_(std::move(app_config_dir)), note_(std::move(note)) {
    // The schema borrows the characters of app_id_, so app_id_ must not change after this.
    schema_.name = app_id_.c_str();
    // Without flags libsecret matches the schema name as well as the attributes, so a changed
    // app_id no longer finds items stored under the old one.
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0].name = "name";
    schema_.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    // A null name ends the attribute list.
    schema_.attributes[1].name = nullptr;
}

std::string LibsecretStore::backend() const {
    std::lock_guard lk(mu_);
    switch (backend_) {
        case Backend::Service: return "service";
        case Backend::File: return "file";
        default: return "";
    }
}

// Called with mu_ held. The note runs under that lock, so the callback must not call back into
// this store: the mutex is not recursive.
void LibsecretStore::use_file(const std::string& why) {
    backend_ = Backend::File;
    if (note_) {
        note_("хранилище секретов недоступно (" + why + "); токен сеанса хранится в файле " + file_.file_path() +
              " с доступом только для владельца");
    }
}

bool LibsecretStore::fall_back_if_unreachable(const GError* err) {
    // Only an undecided store may switch. Once the service has worked, losing it is an error for
    // the caller, and the token is not split between two places.
    if (backend_ != Backend::Undecided || !is_unreachable(err)) return false;
    use_file(message_of(err));
    return true;
}

Result<std::optional<std::string>, std::string> LibsecretStore::get_token() {
    std::lock_guard lk(mu_);
    if (backend_ == Backend::Undecided && !session_bus_address_known()) use_file("нет шины сеанса");
    if (backend_ == Backend::File) return file_.get_token();
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(&schema_, nullptr, &err, "name", kItemName, nullptr);
    if (err) {
        // Both the decision and the text are taken from err before it is freed.
        bool fell_back = fall_back_if_unreachable(err);
        std::string m = message_of(err);
        g_clear_error(&err);
        if (fell_back) return file_.get_token();
        return unexpected(m);
    }
    // No error with a null password means that the service answered and has no such item, which
    // settles the choice too.
    backend_ = Backend::Service;
    if (pw) {
        std::string token(pw);
        secret_password_free(pw);
        return std::optional<std::string>(std::move(token));
    }
    // A token kept in the file while no service was reachable moves into the service now.
    auto old = file_.get_token();
    // A file that cannot be read counts as holding no token here.
    if (!old || !old->has_value()) return std::optional<std::string>();
    // The file copy goes only after the service has accepted the token. If storing fails, the
    // error is dropped, the file stays, and the next get_token tries the move again; the caller
    // gets the token either way.
    if (secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, kLabel, (*old)->c_str(), nullptr, &err,
                                   "name", kItemName, nullptr)) {
        (void)file_.clear_token();
    }
    g_clear_error(&err);
    return *old;
}

Result<void, std::string> LibsecretStore::set_token(const std::string& token) {
    std::lock_guard lk(mu_);
    if (backend_ == Backend::Undecided && !session_bus_address_known()) use_file("нет шины сеанса");
    if (backend_ == Backend::File) return file_.set_token(token);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, kLabel, token.c_str(), nullptr,
                                             &err, "name", kItemName, nullptr);
    if (!ok || err) {
        bool fell_back = fall_back_if_unreachable(err);
        std::string m = message_of(err);
        g_clear_error(&err);
        if (fell_back) return file_.set_token(token);
        return unexpected(m);
    }
    backend_ = Backend::Service;
    // No second copy is left behind in the file.
    (void)file_.clear_token();
    return {};
}

Result<void, std::string> LibsecretStore::clear_token() {
    std::lock_guard lk(mu_);
    if (backend_ == Backend::Undecided && !session_bus_address_known()) use_file("нет шины сеанса");
    if (backend_ == Backend::File) return file_.clear_token();
    GError* err = nullptr;
    // The return value is not used: libsecret also returns FALSE when nothing matched, so only err
    // marks a failure and clearing an absent token succeeds.
    secret_password_clear_sync(&schema_, nullptr, &err, "name", kItemName, nullptr);
    if (err) {
        bool fell_back = fall_back_if_unreachable(err);
        std::string m = message_of(err);
        g_clear_error(&err);
        if (fell_back) return file_.clear_token();
        return unexpected(m);
    }
    backend_ = Backend::Service;
    // Signing out leaves no token anywhere, including one kept in the file earlier.
    return file_.clear_token();
}

}  // namespace pelbux::shell::gtk
