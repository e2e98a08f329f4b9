// Places where test binaries point the engine at fakes. The product installs no hooks, so none
// of these comes from its environment: it runs as root, and an inherited variable must never
// choose the programs it runs, the files it rewrites or where it finds the proxy core.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelbux::test_hooks {

struct Hooks {
    // The search path for programs given without a slash, in place of the fixed one.
    std::optional<std::string> (*exec_path)() = nullptr;
    // Entries added to every child's environment (settings of the fakes and the stand-in core).
    std::vector<std::pair<std::string, std::string>> (*child_env)() = nullptr;
    // The resolver file and the place of its saved copy.
    std::optional<std::string> (*resolv_conf)() = nullptr;
    std::optional<std::string> (*resolv_backup)() = nullptr;
    // The directory searched first for the core program (the build tree's stand-in).
    std::optional<std::string> (*core_build_dir)() = nullptr;
    // The system user the core runs as; nothing: root's uid, with the core's capability alone
    // (the stand-in then reaches the test's own files wherever they lie).
    std::optional<std::string> (*core_user)() = nullptr;
};

// Called once, before main, by the start-up object that only test binaries link.
void install(const Hooks& hooks);
// The installed hooks; null in the product.
const Hooks* installed();

}  // namespace pelbux::test_hooks
