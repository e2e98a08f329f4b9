#include "shell/core/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace pelbux::shell {

WindowFit fit_window(double width, double height, const WorkArea& area) {
    WindowFit fit;
    if (!(width >= 1 && height >= 1)) return fit;
    double zoom = 1.0;
    if (area.width > 0 && area.height > 0) {
        zoom = std::min({1.0, area.width / width, area.height / height});
    }
    fit.zoom = zoom;
    // Rounded down (with a margin for the division above): the window must not grow past the
    // area by a pixel; at least one pixel, so that a nonsensical area still leaves a window.
    fit.width = std::max(1, static_cast<int>(std::floor(width * zoom + 1e-9)));
    fit.height = std::max(1, static_cast<int>(std::floor(height * zoom + 1e-9)));
    if (area.width > 0 && area.height > 0) {
        fit.x = area.x + (area.width - fit.width) / 2;
        fit.y = area.y + (area.height - fit.height) / 2;
    }
    return fit;
}

}  // namespace pelbux::shell
