// The session token in an owner-only file of the application's configuration directory: the
// store used where no desktop secret service can be reached (a machine without a desktop
// session, a window that runs as root there). The file is 0600 in a directory created 0700 - the same
// protection the phone-proxy password's file gets.
#pragma once
#include <string>

#include "shell/core/ports.hpp"

namespace pelbux::shell::xdg {

class SecretFileStore final : public SecretStorePort {
public:
    // app_config_dir: the XDG configuration directory joined with the application identifier
    // (empty: every operation fails with a text).
    explicit SecretFileStore(std::string app_config_dir);

    Result<std::optional<std::string>, std::string> get_token() override;
    Result<void, std::string> set_token(const std::string& token) override;
    Result<void, std::string> clear_token() override;

    std::string file_path() const;
    static constexpr const char* kFileName = "session-token";

private:
    std::string dir_;
};

}  // namespace pelbux::shell::xdg
