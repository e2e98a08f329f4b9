#include "common/test_hooks.hpp"

namespace pelbux::test_hooks {
namespace {
// Written before main and only read afterwards.
Hooks g_hooks;
bool g_installed = false;
}  // namespace

void install(const Hooks& hooks) {
    g_hooks = hooks;
    g_installed = true;
}

const Hooks* installed() { return g_installed ? &g_hooks : nullptr; }

}  // namespace pelbux::test_hooks
