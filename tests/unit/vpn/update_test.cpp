#include <gtest/gtest.h>

#include "commands/vpn/update_commands.hpp"
#include "pelbux/settings.hpp"
#include "tech_log_capture.hpp"

using namespace pelbux;

TEST(InstallUpdate, LinkChecksAndTexts) {
    const std::string host0(settings::kUpdateHosts[0]);
    const std::string host3(settings::kUpdateHosts[3]);
    const std::string site(settings::kWebSite);
    const std::string link_text =
        "Ссылка на обновление не прошла проверку. Скачайте новую версию с сайта " + site + ".";
    const std::string platform_text =
        "Автообновление на этой системе не работает. Скачайте новую версию с сайта " + site + ".";

    struct Case {
        std::string url;
        std::string answer;
        std::string tech;
    };
    const std::vector<Case> cases = {
        {"HTTPS://" + host0 + "/u", link_text,
         "обновление, проверка ссылки: не https: HTTPS://" + host0 + "/u"},
        {"http://" + host0 + "/u", link_text,
         "обновление, проверка ссылки: не https: http://" + host0 + "/u"},
        {"", link_text, "обновление, проверка ссылки: не https: "},
        {"https://" + host0 + "/pelbux.deb", platform_text,
         "обновление, платформа: автообновление не собрано для linux"},
        {"https://" + host3 + ":8443/x", platform_text,
         "обновление, платформа: автообновление не собрано для linux"},
        {"https://" + host0 + ".evil.test/x", link_text,
         "обновление, проверка ссылки: недоверенный источник: https://" + host0 + ".evil.test/x"},
        {"https://" + host0, link_text,
         "обновление, проверка ссылки: недоверенный источник: https://" + host0},
        {"https://evil.test/" + host0 + "/", link_text,
         "обновление, проверка ссылки: недоверенный источник: https://evil.test/" + host0 + "/"},
    };
    for (const auto& c : cases) {
        TechLogCapture capture;
        EXPECT_EQ(install_update(c.url), c.answer) << c.url;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.tech}) << c.url;
    }
    EXPECT_EQ(check_update_link("https://" + host0 + "/").kind, ErrorKind::UpdateFailed);
    EXPECT_FALSE(cancel_update());
}
