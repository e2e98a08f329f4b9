// The running core: its checked configuration, the test script and the router.
#pragma once
#include "config.hpp"
#include "router.hpp"
#include "script.hpp"

namespace pelbux::standin {

struct Core {
    Core(Config c, Script s) : cfg(std::move(c)), script(std::move(s)), router(cfg) {}
    Config cfg;
    Script script;
    Router router;
};

}  // namespace pelbux::standin
