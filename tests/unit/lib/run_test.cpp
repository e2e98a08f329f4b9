/*
 * Starts the application on a backend whose build step fails, and checks the exit code, the text
 * on stderr and the plugins that were asked for, in order.
 */
#include <gtest/gtest.h>

#include "lib/app_window.hpp"
#include "lib/run.hpp"

using namespace pelbux;

namespace {
class FailingShell final : public shell::ShellBackend {
  public:
    Result<void, std::string> build(shell::AppSpec spec) override {
        // Noted before the failure is returned, as the spec is gone after this call.
        plugins = spec.plugins;
        return unexpected(std::string("no display"));
    }
    // Differs from the expected 1, so going on after a failed build would show.
    int run() override { return 0; }
    std::shared_ptr<shell::AppHandle> handle() override { return nullptr; }
    std::vector<shell::PluginKind> plugins;
};
}  // namespace

TEST(Run, AnApplicationThatCannotBeBuiltEndsWithOneAndTheShellsError) {
    FailingShell backend;
    testing::internal::CaptureStderr();
    int code = run(backend);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("Error while running PELBUX"), std::string::npos);
    EXPECT_NE(err.find("no display"), std::string::npos);
    using enum shell::PluginKind;
    EXPECT_EQ(backend.plugins,
              (std::vector<shell::PluginKind>{Shell, Opener, DeepLink, Autostart, SingleInstance}));
}
