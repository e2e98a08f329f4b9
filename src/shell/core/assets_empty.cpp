// The asset table of builds without the page (the driver and tests).
#include "shell/core/app_context.hpp"

namespace pelbux::shell {
std::span<const Asset> compiled_assets() { return {}; }
}  // namespace pelbux::shell
