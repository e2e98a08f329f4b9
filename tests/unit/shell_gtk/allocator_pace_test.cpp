// The allocator's pace, in a process that has WebKit's JavaScriptCore loaded as the window has:
// the period goes from WebKit's 100 ms to five seconds, once, through the window's call and
// through the web-process extension's entry alike; a longer period already there is kept. And
// the directory of the extension is named only where nobody else can change it.
#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/gtk/allocator_pace.hpp"
#include "shell/gtk/shell_state.hpp"
#include "support/temp_dir.hpp"

namespace pelbux::shell::gtk {
namespace {

double* period() {
    return static_cast<double*>(::dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
}

TEST(AllocatorPace, TheScavengerIsPacedInTheWindowAndThroughTheExtension) {
    double* p = period();
    ASSERT_NE(p, nullptr) << "JavaScriptCore's allocator exports no period";
    const double webkit_default = *p;
    EXPECT_DOUBLE_EQ(webkit_default, 100.0);

    EXPECT_TRUE(pace_allocator_scavenger());
    EXPECT_DOUBLE_EQ(*p, kScavengerPeriodMs);
    EXPECT_FALSE(pace_allocator_scavenger());       // already paced
    EXPECT_FALSE(pace_allocator_scavenger(500.0));  // a longer period is kept
    EXPECT_DOUBLE_EQ(*p, kScavengerPeriodMs);

    // The extension's entry, as the web process calls it.
    *p = webkit_default;
    void* module = ::dlopen(PELBUX_WEB_EXTENSION, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto* initialize = reinterpret_cast<void (*)(void*)>(::dlsym(module, "webkit_web_extension_initialize"));
    ASSERT_NE(initialize, nullptr);
    initialize(nullptr);
    EXPECT_DOUBLE_EQ(*p, kScavengerPeriodMs);
    *p = webkit_default;
}

TEST(WebExtensionDir, OnlyADirectoryNobodyElseCanChange) {
    test::TempDir dir;
    Paths paths;
    paths.resource_dir = dir.sub("lib/pelbux");
    paths.exe_dir = dir.sub("bin");
    std::filesystem::create_directories(paths.resource_dir);
    std::filesystem::create_directories(paths.exe_dir);
    EXPECT_EQ(web_extension_dir(paths), std::nullopt);  // neither has one

    const std::string beside = dir.sub("bin/webext");
    std::filesystem::create_directory(beside);
    EXPECT_EQ(web_extension_dir(paths), std::optional<std::string>(beside));
    const std::string installed = dir.sub("lib/pelbux/webext");
    std::filesystem::create_directory(installed);
    EXPECT_EQ(web_extension_dir(paths), std::optional<std::string>(installed));

    // A directory others may write: any module in it would run in the web process.
    ASSERT_EQ(::chmod(installed.c_str(), 0777), 0);
    EXPECT_EQ(web_extension_dir(paths), std::optional<std::string>(beside));
    ASSERT_EQ(::chmod(beside.c_str(), 0777), 0);
    EXPECT_EQ(web_extension_dir(paths), std::nullopt);
}

}  // namespace
}  // namespace pelbux::shell::gtk
