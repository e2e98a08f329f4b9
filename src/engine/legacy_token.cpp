#include "engine/legacy_token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace pelbux::engine {

LegacyTokenAnswer take_legacy_token(const std::string& file) {
    LegacyTokenAnswer a;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) a.note = file + ": " + text::os_error_text(errno) + ", left";
        return a;
    }
    // Whatever it holds (a token, anything else, a link): nobody's to take, so it goes.
    if (::unlink(file.c_str()) != 0) {
        a.note = file + ": could not be removed: " + text::os_error_text(errno);
        return a;
    }
    a.note = file + ": the old sign-in token removed: nothing recorded whose it was, its owner signs in again";
    return a;
}

}  // namespace pelbux::engine
