/*
 * Checks how a desktop error turns into the text a user sees. An error carries a technical
 * message, an optional user text and a kind; the user text is shown when set, otherwise the kind's
 * default. The first test compares the defaults and the kind names, the second follows one error
 * from its creation through replaced texts to its printed form.
 */
#include "commands/vpn/desktop_error.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tech_log_capture.hpp"

using namespace pelbux;

TEST(DesktopError, DefaultTextsByKind) {
    struct Case {
        ErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {ErrorKind::Permission,
         "Не хватает прав администратора. Закройте PELBUX и запустите его от имени "
         "администратора."},
        {ErrorKind::TunDriver,
         "Не удалось создать сетевой адаптер PELBUX: система не дала установить драйвер. "
         "Перезагрузите компьютер и попробуйте снова."},
        {ErrorKind::AdapterDown,
         "Сетевой адаптер PELBUX не поднялся. Подключитесь ещё раз; если не помогает — "
         "перезагрузите компьютер."},
        {ErrorKind::Routes,
         "Не удалось прочитать или изменить сетевые маршруты системы. Отключите другие "
         "VPN-программы и попробуйте снова."},
        {ErrorKind::Network,
         "Сеть на компьютере недоступна или сменилась. Проверьте интернет и подключитесь снова."},
        {ErrorKind::PortBusy,
         "Локальный порт занят другой программой. Закройте другие VPN-клиенты и подключитесь "
         "снова."},
        {ErrorKind::CoreFailed,
         "Не удалось запустить ядро подключения. Перезапустите PELBUX; если не поможет — "
         "переустановите приложение."},
        {ErrorKind::FilesDamaged,
         "Файлы PELBUX недоступны или повреждены. Переустановите приложение."},
        {ErrorKind::AutostartRights,
         "Не удалось изменить автозапуск: для этого нужны права администратора."},
        {ErrorKind::UpdateFailed,
         "Не удалось установить обновление. Проверьте соединение и свободное место на диске, "
         "затем попробуйте снова."},
        {ErrorKind::FullTunnelUnsupported, "Полный туннель не поддерживается на этой системе."},
        {ErrorKind::ConnectFailed,
         "Не удалось подключиться. Попробуйте ещё раз, а если ошибка повторяется — пришлите логи в "
         "поддержку."},
    };
    // Ties the table to the number of kinds, so a kind added without a row here fails the test. A
    // row listed twice would still count, so keep the kinds distinct.
    ASSERT_EQ(std::size(cases), static_cast<size_t>(kErrorKindCount));
    for (const auto& c : cases) {
        // The empty optional is what selects the default text; "tech" must not appear in either
        // result.
        DesktopError e{"tech", std::nullopt, c.kind};
        EXPECT_EQ(user_message(e), c.text) << error_kind_name(c.kind);
        EXPECT_EQ(into_user_message(e), c.text);
        // Names must convert back to the same kind, so two kinds sharing one name would fail here.
        EXPECT_EQ(error_kind_from_name(error_kind_name(c.kind)), c.kind);
    }
    // Name lookup is case-sensitive: "ConnectFailed" is a kind, this spelling is none.
    EXPECT_FALSE(error_kind_from_name("connectfailed"));
}

TEST(DesktopError, UserTextWinsAndTheMessageOnlyReachesTheTechnicalLog) {
    // Must exist before the error is made, because making it is what writes the message to the
    // technical log.
    TechLogCapture capture;
    auto e = make_desktop_error(ErrorKind::Routes, "ip route add: RTNETLINK answers: File exists");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"ip route add: RTNETLINK answers: File exists"});

    // The last text set wins, while the kind and the technical message survive each replacement.
    e = with_user_text(std::move(e), "первый");
    e = with_user_text(std::move(e), "второй");
    EXPECT_EQ(user_message(e), "второй");
    EXPECT_EQ(e.kind, ErrorKind::Routes);
    EXPECT_EQ(e.message, "ip route add: RTNETLINK answers: File exists");

    // Streaming an error prints the user text, so a log line built this way does not contain the
    // RTNETLINK message.
    std::ostringstream line;
    line << "[desktop] ошибка: " << e;
    EXPECT_EQ(line.str(), "[desktop] ошибка: второй");
    EXPECT_EQ(display_desktop_error(e), "второй");

    // Present but empty stays empty; it does not fall back to the default.
    auto empty = with_user_text(DesktopError{"m", std::nullopt, ErrorKind::ConnectFailed}, "");
    EXPECT_EQ(user_message(empty), "");
    EXPECT_EQ(into_user_message(std::move(empty)), "");
}
