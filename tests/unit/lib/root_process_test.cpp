// The environment a root process keeps of what the user's session handed it.
#include "lib/root_process.hpp"

#include <gtest/gtest.h>

namespace {

using pelbux::EnvList;

// Goes through the whole list instead of stopping at the first match, so that a name listed twice
// fails the test. A name that is absent gives nullopt.
std::optional<std::string> get(const EnvList& env, const std::string& name) {
    std::optional<std::string> found;
    for (const auto& [k, v] : env) {
        if (k == name) {
            EXPECT_FALSE(found) << name << " given twice";
            found = v;
        }
    }
    return found;
}

// The whole result is compared, so one extra variable that slips through fails the test. LC_TIME
// with a locale name stays, while LC_MESSAGES holding a path is dropped.
TEST(RootEnvironment, KeepsOnlyDisplayLocaleAndBusAndNamesRootsOwnPlaces) {
    const EnvList inherited = {
        {"DISPLAY", ":1"}, {"XAUTHORITY", "/home/u/.Xauthority"}, {"WAYLAND_DISPLAY", "wayland-0"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}, {"LANG", "ru_RU.UTF-8"},
        {"LANGUAGE", "ru:en"}, {"LC_TIME", "en_GB.UTF-8"}, {"LC_MESSAGES", "/home/u/locale"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/home/u/.config"},
        {"XDG_DATA_DIRS", "/home/u/share"}, {"GTK_MODULES", "/home/u/evil.so"}, {"GDK_BACKEND", "x11"},
        {"GIO_EXTRA_MODULES", "/home/u"}, {"GSETTINGS_BACKEND", "keyfile"},
        {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9333"}, {"LD_LIBRARY_PATH", "/home/u"},
        {"GST_PLUGIN_PATH", "/home/u"}, {"PELBUX_BENCH_FIRST_PAINT", "/home/u/p"}, {"PATH", "/home/u/bin"},
        {"SUDO_UID", "1000"}, {"TMPDIR", "/home/u/tmp"}};
    // The places go by position: config, data, cache, runtime directory and home. All five differ,
    // so two swapped places would show in the comparison.
    pelbux::RootPlaces places{"/s/config", "/s/data", "/s/cache", "/r/session", "/root"};
    const EnvList kept = pelbux::allowed_environment(inherited, places);
    const EnvList expected = {
        {"DISPLAY", ":1"}, {"XAUTHORITY", "/home/u/.Xauthority"},
        // A bare name is found in the runtime directory, which is no longer the user's.
        {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru:en"}, {"LC_TIME", "en_GB.UTF-8"},
        {"HOME", "/root"}, {"XDG_CONFIG_HOME", "/s/config"}, {"XDG_DATA_HOME", "/s/data"},
        {"XDG_CACHE_HOME", "/s/cache"}, {"XDG_RUNTIME_DIR", "/r/session"}};
    // The inherited XDG_RUNTIME_DIR has to be read before root's own replaces it: wayland-0
    // becomes /run/user/1000/wayland-0, while the variable itself ends as /r/session.
    EXPECT_EQ(kept, expected);

    // A test build's hooks are kept only when named.
    auto with_hook = pelbux::allowed_environment(inherited, places, {"PELBUX_BENCH_FIRST_PAINT"});
    EXPECT_EQ(get(with_hook, "PELBUX_BENCH_FIRST_PAINT"), "/home/u/p");
    // Naming one hook does not let the others through.
    EXPECT_EQ(get(with_hook, "WEBKIT_INSPECTOR_HTTP_SERVER"), std::nullopt);
}

TEST(RootEnvironment, PlacesThatCouldNotBeMadeAreLeftUnset) {
    const EnvList kept = pelbux::allowed_environment({{"XDG_CONFIG_HOME", "/home/u/.config"}, {"DISPLAY", ":0"}},
                                                     pelbux::RootPlaces{"", "", "", "", "/root"});
    // An empty place leaves its variable out altogether. The inherited XDG_CONFIG_HOME is not used
    // in its stead, so root never falls back to the user's directory.
    EXPECT_EQ(kept, (EnvList{{"DISPLAY", ":0"}, {"HOME", "/root"}}));
}

}  // namespace
