// The sign-in token a root window of an earlier version kept in root's state. It belongs to the
// user who ran that window, and nothing recorded who that was; so the engine hands it over only
// when the answer cannot be wrong: the asking window's user is the one user besides root whom the
// engine's group admits. Handed over, the file goes; on a machine where several users may use the
// engine it stays, and its owner signs in again.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pelbux::engine {

inline constexpr const char* kLegacyTokenFileName = "session-token";
// Answered with the token, or null; the window asks it once it has no token of its own.
inline constexpr const char* kTakeLegacyTokenCommand = "take_legacy_token";

struct LegacyTokenAnswer {
    std::optional<std::string> token;  // none: nothing to hand to this user
    std::string note;                  // for the technical log; empty when there was no file
};

// Blocking. `file`: the old token file; `peer`: the asking connection's user; `group_users`: the
// users besides root that the engine's group admits (none: the group is unknown).
LegacyTokenAnswer take_legacy_token(const std::string& file, uid_t peer,
                                    const std::optional<std::vector<uid_t>>& group_users);

}  // namespace pelbux::engine
