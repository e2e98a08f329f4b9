/*
 * Checks how typed reads of a command's JSON arguments succeed or fail. Each test builds an
 * ArgReader from a command name and a payload, then calls getters that return either a value or an
 * error. The getters ending in _or_null have a third outcome, a successful read that holds no
 * value. The error texts are tested too, because the page acts on words it finds in them.
 */
#include "shell/core/args.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

using pelbux::shell::ArgReader;
using pelbux::shell::json;

namespace {
// The page takes these words as "feature missing"; an argument error must carry none of them.
bool has_missing_feature_marker(const std::string& text) {
    // The markers are written in lower case, so lowering the text first makes the search ignore
    // case.
    auto t = pelbux::text::to_lower_ascii(text);
    for (const char* m : {"not found", "not allowed", "unknown command", "unimplemented",
                          "no such command", "is not defined"}) {
        if (t.find(m) != std::string::npos) return true;
    }
    return false;
}
}  // namespace

TEST(ArgReader, PortAcceptsOnlyIntegersInRange) {
    // Zero counts as a port. 443.0 is refused because it is a floating-point JSON value, and the
    // string "443" is not converted.
    struct Case {
        json value;
        bool ok;
    } cases[] = {{0, true}, {65535, true}, {65536, false}, {-1, false}, {"443", false},
                 {443.0, false}, {nullptr, false}, {true, false}};
    for (const auto& c : cases) {
        ArgReader r("connect_vpn", json{{"xrayPort", c.value}});
        auto p = r.port("xrayPort");
        EXPECT_EQ(p.has_value(), c.ok) << c.value.dump();
        if (!p) {
            EXPECT_NE(p.error().find("connect_vpn"), std::string::npos);
            EXPECT_NE(p.error().find("xrayPort"), std::string::npos);
            EXPECT_FALSE(has_missing_feature_marker(p.error())) << p.error();
        }
    }
}

TEST(ArgReader, OptionalKindsAcceptNullAndAbsence) {
    ArgReader r("connect_vpn", json{{"a", nullptr}, {"s", "x"}, {"n", 5}});
    // Two layers are tested here: the result says whether the read was valid, the optional inside
    // it whether there was a value. Null or an absent key gives a valid, empty read; a wrong type,
    // such as 5 read as text, gives an error.
    EXPECT_FALSE(r.text_or_null("a")->has_value());
    EXPECT_FALSE(r.text_or_null("absent")->has_value());
    EXPECT_EQ(**r.text_or_null("s"), "x");
    EXPECT_FALSE(r.text_or_null("n"));
    EXPECT_FALSE(r.boolean_or_null("s"));
    EXPECT_EQ(**r.integer_or_null("n"), 5);
    EXPECT_FALSE(r.integer_or_null("s"));
    EXPECT_FALSE(r.port_or_null("absent")->has_value());
}

TEST(ArgReader, MissingKeysNameCommandAndKeyWithoutFeatureMarkers) {
    ArgReader r("set_tray_status", json::object());
    auto t = r.text("text");
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().find("set_tray_status"), std::string::npos);
    EXPECT_NE(t.error().find("text"), std::string::npos);
    EXPECT_FALSE(has_missing_feature_marker(t.error())) << t.error();
}

TEST(ArgReader, NonObjectPayloadMakesEveryKeyAbsentAndStateIsNeverRead) {
    ArgReader arr("set_kill_switch", json::array({true}));
    EXPECT_FALSE(arr.boolean("enabled"));
    // The payload does hold a string under "state", so it is the key itself that is refused: the
    // required read fails and the optional one reports it as absent.
    ArgReader s("x", json{{"state", "forged"}});
    EXPECT_FALSE(s.text("state"));
    EXPECT_FALSE(s.text_or_null("state")->has_value());
}

TEST(ArgReader, TextListRejectsMixedArrays) {
    ArgReader r("ks_tunnel_up", json{{"ok", {"a", "b"}}, {"bad", {"a", 1}}, {"obj", json::object()}});
    EXPECT_EQ(*r.text_list("ok"), (std::vector<std::string>{"a", "b"}));
    // One element of the wrong type fails the whole list; ["a", 1] does not yield a list with just
    // "a".
    EXPECT_FALSE(r.text_list("bad"));
    EXPECT_FALSE(r.text_list("obj"));
}
