// The sign-in token a root window of an earlier version kept in root's state. It belongs to the
// user who ran that window (through sudo, an administrator perhaps), and that version recorded
// nowhere who that was: no user can be shown to be its owner, so it is handed to no one. Asked
// for it, the engine removes the file and answers null; its owner signs in once more.
#pragma once
#include <optional>
#include <string>

namespace pelbux::engine {

inline constexpr const char* kLegacyTokenFileName = "session-token";
// Answered with null (a token, were one ever to be handed over); the window asks it once it has
// no token of its own.
inline constexpr const char* kTakeLegacyTokenCommand = "take_legacy_token";

struct LegacyTokenAnswer {
    std::optional<std::string> token;  // none: nothing to hand to this user
    std::string note;                  // for the technical log; empty when there was no file
};

// Blocking. `file`: the old token file, removed when it is there.
LegacyTokenAnswer take_legacy_token(const std::string& file);

}  // namespace pelbux::engine
