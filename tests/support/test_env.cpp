// Test binaries take these from their environment, read at each use (tests set them while
// running): PELBUX_EXEC_PATH (the programs' search path, so fakes of system programs come
// first), PELBUX_RESOLV_CONF and PELBUX_RESOLV_BACKUP (the resolver file and its saved copy),
// every NK_* and XRAY_STANDIN_* variable handed on to the programs run (the network kit's fakes
// and the stand-in core), and the build tree's stand-in as the first place of the core
// (PELBUX_TEST_CORE_DIR: another place), run as root's uid unless PELBUX_TEST_CORE_USER names
// the system user to run it as.
#include <cstdlib>
#include <string_view>

#include "common/test_hooks.hpp"
#include "pelbux/engine_settings.hpp"

extern char** environ;

namespace {

std::optional<std::string> variable(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> kit_variables() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = kv.substr(0, eq);
        if (name.starts_with("NK_") || name.starts_with("XRAY_STANDIN_"))
            out.emplace_back(std::string(name), std::string(kv.substr(eq + 1)));
    }
    return out;
}

[[maybe_unused]] const bool kInstalled = [] {
    pelbux::test_hooks::Hooks h;
    h.exec_path = [] { return variable("PELBUX_EXEC_PATH"); };
    h.child_env = kit_variables;
    h.resolv_conf = [] { return variable("PELBUX_RESOLV_CONF"); };
    h.resolv_backup = [] { return variable("PELBUX_RESOLV_BACKUP"); };
    // A test whose core runs as another user points at a copy of the stand-in that user can
    // reach, wherever the build tree lies.
    h.core_build_dir = [] {
        if (auto dir = variable("PELBUX_TEST_CORE_DIR")) return dir;
        return std::optional<std::string>(std::string(pelbux::settings::kCoreBuildDir));
    };
    h.core_user = [] { return variable("PELBUX_TEST_CORE_USER"); };
    pelbux::test_hooks::install(h);
    return true;
}();

}  // namespace
