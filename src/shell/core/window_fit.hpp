// How large the fixed-size window can be on a screen: its designed size in logical pixels, or,
// where the work area (the screen less panels and docks, at the monitor's scale) is smaller, the
// largest size of the same shape that fits, with the page zoomed down by the same factor so
// that it keeps its designed layout (nothing of it, the bottom navigation least of all, falls
// outside the window).
#pragma once

namespace pelbux::shell {

struct WorkArea {
    int x = 0, y = 0, width = 0, height = 0;  // logical pixels
};

struct WindowFit {
    int width = 0, height = 0;  // the window's size, logical pixels
    double zoom = 1.0;          // the page's zoom level (1: as designed)
    int x = 0, y = 0;           // the top-left corner that centres it in the work area
};

// width × height: the designed size. A work area without a size (unknown) leaves the designed
// size; the page is never zoomed above 1.
WindowFit fit_window(double width, double height, const WorkArea& area);

}  // namespace pelbux::shell
