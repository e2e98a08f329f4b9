/*
 * Checks where a command call is routed and what answer its caller gets. The Router is given one
 * handler for application commands and one for plugin commands; a handler returns false for a name
 * it does not take, and the caller then gets a rejection. Answers travel through the call's
 * Resolver, whose callback stores them for the test to read.
 */
#include "shell/core/router.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace pelbux::shell;

namespace {
struct Captured {
    std::optional<Answer> answer;
};
CommandCall make_call(const std::string& name, Captured& out) {
    // The callback holds a reference to out, so the Captured must outlive the call.
    return CommandCall{name, json::object(), Resolver([&out](Answer a) { out.answer = std::move(a); })};
}
}  // namespace

TEST(Router, RejectionTextsAndRouting) {
    bool app_called = false;
    bool plugin_called = false;
    Router router(
        [&](CommandCall& c) {
            if (c.name != "get_arch") return false;
            app_called = true;
            c.resolver.resolve("x86_64");
            return true;
        },
        [&](CommandCall& c, const std::string&) {
            plugin_called = true;
            if (c.name != "plugin:event|listen") return false;
            c.resolver.resolve(1);
            return true;
        });

    Captured a;
    router.route(make_call("get_arch", a), "main");
    ASSERT_TRUE(a.answer && a.answer->ok);
    EXPECT_EQ(a.answer->value, "x86_64");

    Captured b;
    router.route(make_call("GET_ARCH", b), "main");
    ASSERT_TRUE(b.answer && !b.answer->ok);
    EXPECT_NE(b.answer->error.find("not found"), std::string::npos);

    Captured c;
    router.route(make_call("plugin:app|version", c), "main");
    ASSERT_TRUE(c.answer && !c.answer->ok);
    EXPECT_NE(c.answer->error.find("not allowed"), std::string::npos);
    // The refusal came without asking the plugin handler, which sets this flag before it looks at
    // the name.
    EXPECT_FALSE(plugin_called);

    Captured d;
    // The plugin handler would accept this name, so the window label is what gets the call
    // refused.
    router.route(make_call("plugin:event|listen", d), "other-window");
    EXPECT_NE(d.answer->error.find("not allowed"), std::string::npos);

    Captured e;
    // The plugin handler returns false for this name, and the text differs from the "not allowed"
    // given to plugin:app|version.
    router.route(make_call("plugin:tray|set_icon_as_template", e), "main");
    ASSERT_TRUE(e.answer && !e.answer->ok);
    EXPECT_NE(e.answer->error.find("unimplemented"), std::string::npos);
    EXPECT_TRUE(app_called);
}

TEST(Resolver, AnswersOnceAndFailsWhenDropped) {
    int calls = 0;
    std::optional<Answer> last;
    {
        Resolver r([&](Answer a) {
            ++calls;
            last = std::move(a);
        });
        r.resolve(1);
        r.reject("late");
    }
    // The resolver is already destroyed here, so neither the late reject nor the destructor sent a
    // second answer.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last->ok);
    std::optional<Answer> dropped;
    { Resolver r([&](Answer a) { dropped = std::move(a); }); }
    // Destroying an unanswered resolver sends a failure, so the caller is not left waiting.
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->ok);
}
