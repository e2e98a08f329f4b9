#include <gtest/gtest.h>

#include <cctype>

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
    // The host is the whole authority: user information sends the link elsewhere, the port must
    // be a port, and letter case does not matter in a host name.
    std::string upper_host = host0;
    for (char& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<std::pair<std::string, bool>> authorities = {
        {"https://" + host0 + ":x@evil.example/u", false},
        {"https://" + host0 + "@evil.example/u", false},
        {"https://user@" + host0 + "/u", false},
        {"https://" + host0 + ":443@" + host0 + "/u", false},
        {"https://" + host0 + ":/u", false},
        {"https://" + host0 + ":0/u", false},
        {"https://" + host0 + ":65536/u", false},
        {"https://" + host0 + ":84a3/u", false},
        {"https://" + host0 + "?u", false},
        {"https://" + host0 + "./u", false},
        {"https://" + host0 + "\\@evil.example/u", false},
        {"https://" + upper_host + "/u", true},
        {"https://" + host0 + ":65535", true},
        {"https://" + host0 + ":8443?x", true},
        {"https://" + host3 + "/a@b", true},
    };
    for (const auto& [url, passes] : authorities) {
        TechLogCapture capture;
        EXPECT_EQ(install_update(url), passes ? platform_text : link_text) << url;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{passes ? "обновление, платформа: автообновление не собрано для linux"
                                                                   : "обновление, проверка ссылки: недоверенный источник: " + url})
            << url;
    }
    for (const auto& c : cases) {
        TechLogCapture capture;
        EXPECT_EQ(install_update(c.url), c.answer) << c.url;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.tech}) << c.url;
    }
    EXPECT_EQ(check_update_link("https://" + host0 + "/").kind, ErrorKind::UpdateFailed);
    EXPECT_FALSE(cancel_update());
}
