/*
 * Keeps the session token as the content of one file and goes to that file on each call, without a
 * copy in memory. A file that does not exist counts as no token, both when reading and when
 * clearing; other failures come back as a text that names the path. Without a directory the three
 * operations fail before they touch the disk.
 */
#include "shell/xdg/secret_file_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"

namespace pelbux::shell::xdg {
namespace {

constexpr const char* kNoDir = "каталог настроек приложения не известен";

}  // namespace

SecretFileStore::SecretFileStore(std::string app_config_dir) : dir_(std::move(app_config_dir)) {}

std::string SecretFileStore::file_path() const {
    // Without this check an empty directory would give a path in the root of the file system.
    if (dir_.empty()) return {};
    return dir_ + "/" + kFileName;
}

Result<std::optional<std::string>, std::string> SecretFileStore::get_token() {
    if (dir_.empty()) return unexpected(std::string(kNoDir));
    std::string path = file_path();
    // No symlink is followed: the token is only ever read from the file this store wrote.
    auto text = files::read_whole(path, false);
    if (!text) {
        // Not an error: before the first set_token() there is no file, and the caller gets a
        // success holding an empty optional.
        if (text.error() == ENOENT) return std::optional<std::string>();
        return unexpected(path + ": " + text::os_error_text(text.error()));
    }
    return std::optional<std::string>(std::move(text).value());
}

Result<void, std::string> SecretFileStore::set_token(const std::string& token) {
    if (dir_.empty()) return unexpected(std::string(kNoDir));
    if (auto d = files::make_dirs(dir_, 0700); !d) return unexpected(dir_ + ": " + d.error());
    std::string path = file_path();
    if (auto w = files::write_atomic_owner_only(path, token); !w) return unexpected(path + ": " + w.error());
    return {};
}

Result<void, std::string> SecretFileStore::clear_token() {
    if (dir_.empty()) return unexpected(std::string(kNoDir));
    std::string path = file_path();
    // ENOENT and ENOTDIR both mean that no such file can exist at this path, so the token is
    // already gone and clearing it again succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return unexpected(path + ": " + text::os_error_text(errno));
    }
    return {};
}

}  // namespace pelbux::shell::xdg
