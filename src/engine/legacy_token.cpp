#include "engine/legacy_token.hpp"

#include <unistd.h>

#include <regex>

#include "common/files.hpp"
#include "common/text.hpp"

namespace pelbux::engine {
namespace {

// The shape the window and the page hold a token to: bearer-token characters, "=" padding at the
// end only, at most 4096 of them. Anything else in the file is not handed on.
bool bearer_shaped(const std::string& t) {
    static const std::regex shape("^[A-Za-z0-9._~+/-]+=*$");
    return !t.empty() && t.size() <= 4096 && std::regex_match(t, shape);
}

}  // namespace

LegacyTokenAnswer take_legacy_token(const std::string& file, uid_t peer,
                                    const std::optional<std::vector<uid_t>>& group_users) {
    LegacyTokenAnswer a;
    auto text = files::read_untrusted(file);
    if (!text) {
        if (!text.error().absent) a.note = file + ": " + text.error().reason + ", not handed over";
        return a;
    }
    if (peer == 0) {
        a.note = file + ": kept, asked by root rather than a desktop user";
        return a;
    }
    if (!group_users || *group_users != std::vector<uid_t>{peer}) {
        a.note = file + ": kept, the engine's group admits other users than uid " + std::to_string(peer);
        return a;
    }
    std::string token(text::trim(*text));
    if (!bearer_shaped(token)) {
        a.note = file + ": not a token, not handed over";
        return a;
    }
    if (::unlink(file.c_str()) != 0) {
        a.note = file + ": could not be removed, not handed over";
        return a;
    }
    a.token = std::move(token);
    a.note = file + ": the old sign-in token handed to uid " + std::to_string(peer);
    return a;
}

}  // namespace pelbux::engine
