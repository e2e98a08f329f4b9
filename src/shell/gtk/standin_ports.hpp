// What the shell uses where no desktop integration was handed in: each stand-in answers the way
// a desktop without that service would, so the program runs (without a tray, a save dialog, …).
#pragma once
#include "shell/core/ports.hpp"

namespace pelbux::shell::gtk {

class NoTray final : public TrayPort {
public:
    Result<void, std::string> create(TrayIconSpec spec) override;
    bool exists(const std::string& id) override;
    Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) override;
};

class NoLinkScheme final : public DeepLinkPort {
public:
    Result<void, std::string> register_scheme(const std::string& scheme) override;
};

class NoAutostart final : public AutostartPort {
public:
    Result<void, std::string> enable() override;
    Result<void, std::string> disable() override;
    Result<bool, std::string> is_enabled() override;
};

class NoSaveDialog final : public SaveDialogPort {
public:
    SaveDialogOutcome save_file(const SaveDialogRequest& request) override;
};

class NoSecretStore final : public SecretStorePort {
public:
    Result<std::optional<std::string>, std::string> get_token() override;
    Result<void, std::string> set_token(const std::string& token) override;
    Result<void, std::string> clear_token() override;
};

}  // namespace pelbux::shell::gtk
