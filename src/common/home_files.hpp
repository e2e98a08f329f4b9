// Files in the user's own directories (the desktop entries): every directory below the
// starting one is opened with O_NOFOLLOW|O_DIRECTORY and must belong to the user, so a link or
// a directory of someone else anywhere on the way is refused, never followed.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pelbux::files {

class HomeFiles {
  public:
    // A directory of the process's own user (for example $XDG_CONFIG_HOME); created when
    // missing, like the XDG base directories.
    static HomeFiles of_self(std::string base);

    const std::string& base() const { return base_; }
    // base/dirs.../name, for messages and for programs that take a path.
    std::string path_of(const std::vector<std::string>& dirs, std::string_view name = {}) const;

    // Creates the missing directories of dirs (mode 0700), then writes name atomically with mode.
    Result<void, std::string> write_file(const std::vector<std::string>& dirs, const std::string& name,
                                         std::string_view data, unsigned mode) const;
    // Removes name; an absent file (or directory on the way) is no failure.
    Result<void, std::string> remove_file(const std::vector<std::string>& dirs,
                                          const std::string& name) const;
    // Whether name is a regular file (not a link); false when it or a directory on the way is
    // absent.
    Result<bool, std::string> is_regular_file(const std::vector<std::string>& dirs,
                                              const std::string& name) const;

  private:
    HomeFiles(std::string base, uid_t owner, bool create_base)
        : base_(std::move(base)), owner_(owner), create_base_(create_base) {}
    std::string base_;
    uid_t owner_ = 0;
    bool create_base_ = false;
};

}  // namespace pelbux::files
