// Registration of a link scheme with the desktop: a desktop entry that handles
// x-scheme-handler/<scheme> in $XDG_DATA_HOME/applications/, made the default handler with
// xdg-mime, then the directory's MIME cache refreshed with update-desktop-database.
#pragma once
#include <chrono>
#include <string>

#include <optional>
#include <vector>

#include "common/home_files.hpp"
#include "shell/core/ports.hpp"

namespace pelbux::shell::xdg {

class XdgLinkScheme final : public DeepLinkPort {
public:
    // data_home: the XDG data directory (empty: registration fails with a text). exe: the program
    // the entry starts; empty means the running executable.
    XdgLinkScheme(std::string data_home, std::string app_id, std::string exe = {});

    // Writes the entry, then runs xdg-mime and update-desktop-database. The first failure is
    // returned as a text and nothing after it runs.
    Result<void, std::string> register_scheme(const std::string& scheme) override;

    // File name of the entry for scheme (also the name xdg-mime is given).
    std::string entry_name(const std::string& scheme) const;
    std::string applications_dir() const;
    static Result<std::string, std::string> entry_text(const std::string& exe, const std::string& scheme);

    // How long each helper program may take before it counts as failed.
    static constexpr std::chrono::seconds kProgramTimeout{30};

private:
    std::optional<files::HomeFiles> files_;  // nothing: no data directory is known
    std::vector<std::string> dirs_;          // below the files' base, to the applications directory
    std::string app_id_;
    std::string exe_;
};

// A scheme name as URIs allow it: a letter, then letters, digits, '+', '-' or '.'.
bool is_valid_scheme_name(const std::string& scheme);

}  // namespace pelbux::shell::xdg
