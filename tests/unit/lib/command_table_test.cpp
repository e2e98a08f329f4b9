/*
 * Pins which commands the page can call, which side serves each and how arguments are checked
 * before a call. The first two tests walk the table and compare whole sets of names, so adding,
 * removing or moving a command means changing the lists here too. Lookup by name is checked along
 * the way: the engine finds its share of the page's table and its own helpers, while the page's
 * lookup must not find those helpers. The last test runs calls through the argument list of a real
 * entry.
 */
#include "lib/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace pelbux;

TEST(CommandTable, HoldsTheCommandsOnceEach) {
    const std::set<std::string> expected = {
        "connect_vpn", "disconnect_vpn", "get_vpn_status", "get_vpn_state", "get_connected_server",
        "get_vpn_connected_since", "get_vpn_logs", "clear_vpn_logs", "export_vpn_logs",
        "set_tray_status", "toggle_autostart", "get_autostart_status", "install_update",
        "cancel_update", "tunnel_traffic", "get_diagnostics", "set_manual_rung", "probe_server",
        "ks_get_mode", "ks_set_mode", "ks_tunnel_up", "ks_tunnel_down", "get_phone_proxy",
        "set_phone_proxy", "test_phone_proxy", "detect_phone_gateway", "get_arch", "is_tv",
        "is_battery_exempt", "request_battery_exemption", "are_notifications_enabled",
        "open_notification_settings", "open_vpn_settings", "open_oem_autostart_settings",
        "get_kill_switch", "set_kill_switch", "get_boot_autostart", "set_boot_autostart",
        "clear_connect_intent", "get_pending_tile_connect", "get_pending_deep_link",
        "list_installed_apps", "get_excluded_apps", "set_excluded_apps", "get_lan_share",
        "set_lan_share", "regenerate_lan_share_credentials", "open_external_browser",
        // The secret store's commands beside them.
        "secret_get_token", "secret_set_token", "secret_clear_token"};
    // Guards the list above rather than the table: a set swallows a name typed twice, and the
    // count would then fall short of 51.
    ASSERT_EQ(expected.size(), 51u);
    std::set<std::string> seen;
    for (const auto& spec : command_table()) {
        // The insert reports false for a name already seen. Comparing the sets at the end could
        // not show a duplicate, since both would still be equal.
        EXPECT_TRUE(seen.insert(std::string(spec.name)).second) << "twice: " << spec.name;
        // The mode says which of the two handlers is to be used, so that one must be set.
        EXPECT_TRUE(spec.mode == CommandMode::Sync ? spec.sync != nullptr : spec.async != nullptr)
            << spec.name;
    }
    EXPECT_EQ(seen, expected);
    // Lookup is exact: neither letter case nor a trailing space is forgiven.
    EXPECT_EQ(find_command("Get_Arch"), nullptr);
    EXPECT_EQ(find_command("get_arch "), nullptr);
}

// What root serves is a boundary: the engine takes exactly these, the window keeps the rest, and
// the engine's own helpers are not page commands.
TEST(CommandTable, EngineServesTheTunnelSideOnly) {
    const std::set<std::string> engine_side = {
        "connect_vpn", "disconnect_vpn", "get_vpn_status", "get_vpn_state", "get_connected_server",
        "get_vpn_logs", "clear_vpn_logs", "tunnel_traffic", "get_diagnostics", "set_manual_rung",
        "probe_server", "ks_get_mode", "ks_set_mode", "ks_tunnel_up", "ks_tunnel_down", "get_phone_proxy",
        "set_phone_proxy", "test_phone_proxy", "detect_phone_gateway"};
    std::set<std::string> seen;
    for (const auto& spec : command_table()) {
        if (spec.side == CommandSide::Engine) seen.insert(std::string(spec.name));
        // Checked for each entry in both directions, so a window command that the engine would
        // also answer fails here just as a missing engine command does.
        EXPECT_EQ(find_engine_command(spec.name) != nullptr, spec.side == CommandSide::Engine)
            << spec.name;
    }
    EXPECT_EQ(seen, engine_side);
    for (const auto& spec : engine_only_commands()) {
        EXPECT_EQ(find_command(spec.name), nullptr) << spec.name;
        // Compares addresses: the lookup has to return the table's own entry, not an equal copy.
        EXPECT_EQ(find_engine_command(spec.name), &spec);
        EXPECT_EQ(spec.side, CommandSide::Engine);
    }
    // Both are page commands, but the window serves them, so the engine must not know them.
    EXPECT_EQ(find_engine_command("export_vpn_logs"), nullptr);
    EXPECT_EQ(find_engine_command("secret_get_token"), nullptr);
}

TEST(CommandArgs, FirstBadArgumentInDeclarationOrderStopsTheCall) {
    const auto* connect = find_command("connect_vpn");
    ASSERT_NE(connect, nullptr);
    // serverHost comes first in the table, so it is the one named even though xrayPort is bad too.
    auto r = read_command_args("connect_vpn", connect->args, shell::json{{"xrayPort", 70000}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("serverHost"), std::string::npos);

    // A null viaRu and an absent connectConfig both read as no value instead of stopping the call,
    // and the extra state key does no harm either.
    auto ok = read_command_args("connect_vpn", connect->args,
                                shell::json{{"serverHost", "h"},
                                            {"serverName", "n"},
                                            {"serverDomain", "d"},
                                            {"xrayPort", 443},
                                            {"vlessUuid", "u"},
                                            {"viaRu", nullptr},
                                            {"state", "ignored"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port("xrayPort"), 443);
    EXPECT_FALSE(ok->boolean_or_null("viaRu"));
    EXPECT_FALSE(ok->text_or_null("connectConfig"));
}
