// The session token in the desktop's Secret Service, through libsecret: one item under a schema
// named after the application identifier, attribute "name" = "pelbux_token". Where no service
// can be reached (no desktop session, or a window that runs as root without one) the token
// goes to the owner-only file store instead; which of the two is used is decided at the first
// call and kept for the process, and the note callback hears of the fallback once. The token
// itself is never written to any log.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include <libsecret/secret.h>

#include "shell/core/ports.hpp"
#include "shell/xdg/secret_file_store.hpp"

namespace pelbux::shell::gtk {

class LibsecretStore final : public SecretStorePort {
public:
    using Note = std::function<void(const std::string&)>;
    // app_config_dir: where the fallback file lives (Paths::app_config_dir()).
    LibsecretStore(std::string app_id, std::string app_config_dir, Note note = {});

    Result<std::optional<std::string>, std::string> get_token() override;
    Result<void, std::string> set_token(const std::string& token) override;
    Result<void, std::string> clear_token() override;

    // "service", "file", or "" before the first call.
    std::string backend() const;

    static constexpr const char* kItemName = "pelbux_token";

private:
    enum class Backend { Undecided, Service, File };
    // Falls back to the file when err says the service cannot be reached; true when it did.
    bool fall_back_if_unreachable(const GError* err);
    void use_file(const std::string& why);

    std::string app_id_;
    SecretSchema schema_{};
    xdg::SecretFileStore file_;
    Note note_;
    mutable std::mutex mu_;
    Backend backend_ = Backend::Undecided;
};

}  // namespace pelbux::shell::gtk
