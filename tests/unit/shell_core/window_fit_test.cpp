#include "shell/core/window_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>

using pelbux::shell::fit_window;
using pelbux::shell::WorkArea;

TEST(WindowFit, ShrinksOnlyWhereTheWorkAreaIsSmallerAndKeepsTheShape) {
    struct Case {
        const char* what;
        WorkArea area;
        int width, height;
        double zoom;
        int x, y;
    } cases[] = {
        {"room to spare", {0, 0, 1280, 1024}, 420, 680, 1.0, 430, 172},
        {"exactly the size", {0, 0, 420, 680}, 420, 680, 1.0, 0, 0},
        // 1920 × 1080 at a scale of 2 with a 48-pixel panel at the bottom: 960 × 516 logical.
        {"scale 2, panel below", {0, 0, 960, 516}, 318, 516, 516.0 / 680, 321, 0},
        {"scale 2, no panel", {0, 0, 960, 540}, 420 * 540 / 680, 540, 540.0 / 680, (960 - 333) / 2, 0},
        // A panel on top moves the area down; the window is centred in the area, not the screen.
        {"panel above", {0, 32, 1366, 600}, 370, 600, 600.0 / 680, 498, 32},
        {"narrow area", {100, 0, 210, 2000}, 210, 340, 0.5, 100, 830},
        {"second monitor", {1920, 0, 1920, 1040}, 420, 680, 1.0, 2670, 180},
    };
    for (const auto& c : cases) {
        auto fit = fit_window(420, 680, c.area);
        EXPECT_EQ(fit.width, c.width) << c.what;
        EXPECT_EQ(fit.height, c.height) << c.what;
        EXPECT_NEAR(fit.zoom, c.zoom, 1e-9) << c.what;
        EXPECT_EQ(fit.x, c.x) << c.what;
        EXPECT_EQ(fit.y, c.y) << c.what;
        // Never past the area, and the page at the zoom fills the window in its designed layout
        // to within a pixel.
        EXPECT_LE(fit.width, c.area.width) << c.what;
        EXPECT_LE(fit.height, c.area.height) << c.what;
        EXPECT_GE(fit.x, c.area.x) << c.what;
        EXPECT_GE(fit.y, c.area.y) << c.what;
        EXPECT_LT(std::abs(fit.width / fit.zoom - 420), 1.0 / fit.zoom + 1e-9) << c.what;
        EXPECT_LT(std::abs(fit.height / fit.zoom - 680), 1.0 / fit.zoom + 1e-9) << c.what;
    }
}

TEST(WindowFit, AnUnknownWorkAreaLeavesTheDesignedSize) {
    for (WorkArea area : {WorkArea{}, WorkArea{0, 0, 0, 900}, WorkArea{0, 0, -5, -5}}) {
        auto fit = fit_window(420, 680, area);
        EXPECT_EQ(fit.width, 420);
        EXPECT_EQ(fit.height, 680);
        EXPECT_EQ(fit.zoom, 1.0);
    }
}
