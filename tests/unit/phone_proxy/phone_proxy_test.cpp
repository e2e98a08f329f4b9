/*
 * Follows the phone proxy record through parsing, validation, the merging of a stored password,
 * the answer that hides it, and saving and loading on disk. The pure functions are checked with
 * tables, while the settings tests each work in a temporary home with its own cache and log. A
 * load or a successful save fills the cache, and later loads through that cache no longer look at
 * the file. A test that needs the file read again therefore passes a fresh PhoneProxyCache.
 */
#include "commands/phone_proxy/phone_proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "pelbux/settings.hpp"

namespace pelbux::phone {
namespace {

// The tests compare these texts whole, so a new wording in the validator has to be repeated here.
constexpr const char* kMsgNoHost = "Укажите адрес телефона в локальной сети";
constexpr const char* kMsgNotIpv4 =
    "Адрес телефона должен быть IPv4-адресом локальной сети, например 192.168.43.1";
constexpr const char* kMsgPort = "Порт прокси на телефоне указан неверно";
constexpr const char* kMsgLong = "Логин и пароль не длиннее 255 символов";
constexpr const char* kMsgPair = "Логин и пароль заполняются вместе — либо оба, либо ни одного";

// Unlike the fixed messages, this one names the refused address.
std::string not_lan(const std::string& a) {
    return "Адрес " + a + " не принадлежит локальной сети — укажите адрес телефона в вашей сети";
}

// Enabled unless told otherwise, which matters for saving: only an enabled record is validated
// there.
PhoneProxy rec(std::string host, uint16_t port = 1080, std::string user = "", std::string pass = "",
               bool enabled = true) {
    return PhoneProxy{enabled, std::move(host), port, std::move(user), std::move(pass)};
}

// The letter takes two bytes in UTF-8, so 128 of them make 256 bytes and pass the limit of 255,
// although they are far fewer than 255 characters.
std::string cyrillic(size_t letters) {
    std::string s;
    for (size_t i = 0; i < letters; ++i) s += "ж";
    return s;
}

TEST(ValidatePhoneProxy, TheChecksInTheirOrder) {
    struct Case {
        PhoneProxy in;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases = {
        {rec(""), kMsgNoHost},
        {rec(" \t\u00a0", 0, "u"), kMsgNoHost},  // first check wins over the port and the pair
        {rec("phone.local"), kMsgNotIpv4},
        {rec("192.168.043.1"), kMsgNotIpv4},  // no leading zeros
        {rec("192.168.43"), kMsgNotIpv4},
        {rec("8.8.8.8", 0), not_lan("8.8.8.8")},
        {rec("172.32.0.1"), not_lan("172.32.0.1")},
        {rec("100.128.0.1"), not_lan("100.128.0.1")},
        {rec("192.168.43.1", 0, "u"), kMsgPort},
        {rec("10.0.0.2", 1080, cyrillic(128), "p"), kMsgLong},  // 256 bytes
        {rec("10.0.0.2", 1080, "u", std::string(256, 'p')), kMsgLong},
        {rec("10.0.0.2", 1080, "u"), kMsgPair},
        {rec("10.0.0.2", 1080, "   ", "p"), kMsgPair},  // a blank name is no name
        {rec("10.0.0.2", 1080, "", "p"), kMsgPair},
        {rec("  192.168.43.1  "), ""},
        {rec("100.64.0.1"), ""},
        {rec("169.254.1.1", 1, std::string(255, 'u'), std::string(255, 'p')), ""},
    };
    for (const auto& c : cases) {
        auto v = validate_phone_proxy(c.in);
        if (c.error.empty()) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a valid result.
            EXPECT_TRUE(v) << c.in.host << ": " << v.error();
        } else {
            ASSERT_FALSE(v) << c.in.host;
            EXPECT_EQ(v.error(), c.error) << c.in.host;
        }
    }
}

TEST(ValidatePhoneProxy, TrimsTheNameButNotThePassword) {
    auto v = validate_phone_proxy(rec(" 192.168.43.1 ", 8080, "  bob ", " secret "));
    ASSERT_TRUE(v) << v.error();
    // The address comes back parsed, as four bytes in the order they are written.
    EXPECT_EQ(v->ipv4, (std::array<uint8_t, 4>{192, 168, 43, 1}));
    EXPECT_EQ(v->port, 8080);
    EXPECT_EQ(v->username, "bob");
    // Blanks can be part of a password, so they must survive, unlike those around the host and the
    // name.
    EXPECT_EQ(v->password, " secret ");
}

// A password left out keeps the stored one only for the stored login; one given always wins.
TEST(PhoneProxyAnswer, ThePasswordIsKeptForTheStoredLoginAndNeverAnswered) {
    const PhoneProxy stored = rec("192.168.43.1", 1080, "вася", " секрет ");
    struct Case {
        const char* what;
        std::string user;
        std::optional<std::string> given;
        std::string want;
    };
    // Left out and given empty are different cases: nullopt may keep the stored password, while an
    // empty string clears it even for the stored login.
    const Case cases[] = {
        {"left out, the stored login", "вася", std::nullopt, " секрет "},
        {"left out, the stored login with blanks", "  вася ", std::nullopt, " секрет "},
        {"left out, another login", "петя", std::nullopt, ""},
        {"left out, no login", "", std::nullopt, ""},
        {"given, the stored login", "вася", "new", "new"},
        {"given empty, the stored login", "вася", "", ""},
    };
    for (const auto& c : cases) {
        auto got = with_password(rec("192.168.43.1", 1080, c.user), c.given, stored);
        EXPECT_EQ(got.password, c.want) << c.what;
        // Blanks around the name are ignored when it is compared with the stored login, but they
        // stay in the record; validation is what trims them.
        EXPECT_EQ(got.username, c.user) << c.what;
    }
    EXPECT_EQ(json_read::dump_compact(phone_proxy_answer(stored)),
              R"({"enabled":true,"host":"192.168.43.1","port":1080,"username":"вася","passwordSet":true})");
    // The fallback is true, so a missing passwordSet key fails the check instead of passing for
    // false.
    EXPECT_EQ(phone_proxy_answer(rec("10.0.0.1")).value("passwordSet", true), false);
}

// Only "enabled" is required, and it must be a boolean. A host or username of another type counts
// as absent, but a port that is present must be an integer from 0 to 65535, or the whole text is
// refused: 65536 does not wrap round to 0. Port 0 is read here and left for validation to refuse.
TEST(ParsePhoneProxy, TheReadingRules) {
    struct Case {
        std::string text;
        std::optional<PhoneProxy> want;
    };
    // A repeated key refuses the text at any depth, even inside a field that is otherwise ignored.
    // The same key in two separate objects of an array is no repetition.
    const std::vector<Case> cases = {
        {R"({"host":"192.168.43.1","port":1080})", std::nullopt},  // no "enabled"
        {R"({"enabled":"true","host":"192.168.43.1"})", std::nullopt},
        {R"({"enabled":true})", rec("", 1080, "", "", true)},
        {R"({"enabled":false,"host":"h","port":0,"username":"u","password":"p"})",
         rec("h", 0, "u", "p", false)},
        {R"({"enabled":true,"port":65535})", rec("", 65535)},
        {R"({"enabled":true,"port":65536})", std::nullopt},
        {R"({"enabled":true,"port":-1})", std::nullopt},
        {R"({"enabled":true,"port":1080.0})", std::nullopt},
        {R"({"enabled":true,"port":"1080"})", std::nullopt},
        {R"({"enabled":true,"enabled":false})", std::nullopt},
        {R"({"enabled":true,"host":"10.0.0.1","host":"10.0.0.2"})", std::nullopt},
        {R"({"enabled":true,"extra":{"a":1,"a":2}})", std::nullopt},
        {R"({"enabled":true,"extra":[{"a":1},{"a":2}],"note":"x","port":7})", rec("", 7)},
        {R"({"enabled":true,"host":5,"username":null})", rec("")},  // other types: absent
        {"{\"enabled\":true,\"host\":\"\xff\"}", std::nullopt},  // invalid UTF-8
        {R"([true])", std::nullopt},
        {"", std::nullopt},
        {R"({"enabled":true})" "\n", rec("")},
        {R"({"enabled":true,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         std::nullopt},  // nesting limit
    };
    for (const auto& c : cases) {
        auto got = parse_phone_proxy(c.text);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
}

// A configuration home of the test's own, removed at the end.
struct Home {
    std::string root;
    shell::Paths paths;
    // Cache and log belong to the object, so no test sees what another has loaded, saved or
    // logged.
    PhoneProxyCache cache;
    SessionLog log;
    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelbux-phone-XXXXXX").string();
        // mkdtemp writes the final name into the string, which is why it needs a writable buffer.
        // Going on after a failure would leave root empty and put the files under /config.
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        // Only named here, not created: write() makes the directories it needs, and a save into a
        // new home has to make them itself.
        paths.config_home = root + "/config";
    }
    ~Home() { std::filesystem::remove_all(root); }
    std::string file() const { return phone_proxy_path(paths); }
    // Changes the file behind the back of the cache, which is how the tests tell a cached answer
    // from a fresh read.
    void write(const std::string& text, unsigned mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the mode is set. The chmod then gives the exact mode, whatever the umask is.
        std::ofstream(file(), std::ios::binary) << text;
        ::chmod(file().c_str(), mode);
    }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Permission bits only. A file that cannot be examined gives 0, which no test expects, so a
    // missing file fails the comparison.
    unsigned mode() const {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
    // Cuts each line after its first "] ", so the expected texts begin at the [desktop] tag that
    // follows.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& l : log.app_lines) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
};

TEST(PhoneProxySettings, ThePathIsInTheApplicationsConfigurationDirectory) {
    Home h;
    EXPECT_EQ(h.file(), h.root + "/config/" + std::string(settings::kAppId) + "/phone-proxy.json");
}

TEST(PhoneProxySettings, AnUnreadableFileLoadsTheDefaultsAndTheCacheKeepsThem) {
    Home h;
    // Without "enabled" the parser refuses the text as a whole, so port 9999 is not taken over
    // either.
    h.write(R"({"host":"192.168.43.1","port":9999})");
    EXPECT_EQ(load_phone_proxy(h.paths, h.cache), PhoneProxy{});
    // This text is valid, but the defaults from the failed read are already in the cache.
    h.write(R"({"enabled":true,"host":"192.168.43.1"})");
    EXPECT_EQ(load_phone_proxy(h.paths, h.cache), PhoneProxy{}) << "the file is read once";
}

TEST(PhoneProxySettings, AFileIsReadWhateverItsPermissions) {
    Home h;
    h.write(R"({"enabled":true,"host":"10.1.1.1","port":1081,"username":"u","password":"p"})",
            0666);
    EXPECT_EQ(load_phone_proxy(h.paths, h.cache), rec("10.1.1.1", 1081, "u", "p"));
}

TEST(PhoneProxySettings, ASaveWritesTheRecordOwnerOnlyAndWinsOverTheFile) {
    Home h;
    // The earlier file is readable by others, so the check for 0600 below shows that a save does
    // not keep the old mode.
    h.write(R"({"enabled":false})", 0644);
    auto saved = save_phone_proxy(h.paths, &h.log, rec("  192.168.43.1 ", 1080, " вася ", " пароль "),
                                  h.cache);
    ASSERT_TRUE(saved) << saved.error();
    // The caller gets the record as it was stored: host and name trimmed, password untouched.
    EXPECT_EQ(*saved, rec("192.168.43.1", 1080, "вася", " пароль "));
    EXPECT_EQ(h.read(),
              R"({"enabled":true,"host":"192.168.43.1","port":1080,"username":"вася","password":" пароль "})");
    EXPECT_EQ(h.mode(), 0600u);
    // The stored form carries the password itself, unlike phone_proxy_answer, which only tells
    // whether there is one.
    EXPECT_EQ(json_read::dump_compact(phone_proxy_json(*saved)), h.read());
    // The saved record is what later loads answer, whatever the file says now.
    h.write("garbage");
    EXPECT_EQ(load_phone_proxy(h.paths, h.cache), *saved);
    // The log tells that a password login is used, but gives neither the name nor the password.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{
                             "[desktop] Режим «через телефон» включён: 192.168.43.1:1080, вход "
                             "по паролю: да (применится при следующем подключении)"}));
}

TEST(PhoneProxySettings, SaveLogLines) {
    Home h;
    ASSERT_TRUE(save_phone_proxy(h.paths, &h.log, rec("10.0.0.9", 1090), h.cache));
    // A public address, port 0 and a name without a password would each be refused if this record
    // were enabled.
    ASSERT_TRUE(save_phone_proxy(h.paths, &h.log, rec("8.8.8.8", 0, "only-name", "", false), h.cache));
    EXPECT_EQ(h.lines(),
              (std::vector<std::string>{
                  "[desktop] Режим «через телефон» включён: 10.0.0.9:1090, вход по паролю: нет "
                  "(применится при следующем подключении)",
                  "[desktop] Режим «через телефон» выключен (применится при следующем подключении)"}));
    // A disabled record is stored as given, unvalidated.
    EXPECT_EQ(h.read(),
              R"({"enabled":false,"host":"8.8.8.8","port":0,"username":"only-name","password":""})");
}

TEST(PhoneProxySettings, ARefusalChangesNothing) {
    Home h;
    ASSERT_TRUE(save_phone_proxy(h.paths, &h.log, rec("192.168.1.5", 1080, "u", "secret"), h.cache));
    // Taken after a good save, so there is a file, a cached record and a log line that a refusal
    // could damage.
    const std::string before = h.read();
    const size_t lines = h.log.app_lines.size();
    // The first is refused for its address and the second for its missing password, so an early
    // and a late check are both covered.
    for (const PhoneProxy& bad : {rec("8.8.8.8"), rec("192.168.43.1", 1080, "only-name")}) {
        auto r = save_phone_proxy(h.paths, &h.log, bad, h.cache);
        EXPECT_FALSE(r);
    }
    EXPECT_EQ(save_phone_proxy(h.paths, &h.log, rec("8.8.8.8"), h.cache).error(), not_lan("8.8.8.8"));
    EXPECT_EQ(h.read(), before);
    EXPECT_EQ(h.log.app_lines.size(), lines);
    EXPECT_EQ(load_phone_proxy(h.paths, h.cache), rec("192.168.1.5", 1080, "u", "secret"));
    // Covers the line of the successful save too, as that is the record that held the password.
    for (const auto& l : h.log.app_lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(PhoneProxySettings, AFailedWriteIsReportedAndLeavesTheCache) {
    Home h;
    ASSERT_TRUE(save_phone_proxy(h.paths, &h.log, rec("10.0.0.1"), h.cache));
    // A directory where the file should be: the rename over it fails.
    std::filesystem::remove(h.file());
    // The inner directory keeps the outer one from being empty, so a plain remove could not clear
    // the way either.
    std::filesystem::create_directories(h.file() + "/x");
    auto r = save_phone_proxy(h.paths, &h.log, rec("10.0.0.2"), h.cache);
    ASSERT_FALSE(r);
    // Only the beginning is compared, because the rest describes the particular failure.
    EXPECT_EQ(r.error().rfind("Не удалось сохранить настройки: ", 0), 0u) << r.error();
    // The cache takes a new record only after the write succeeds. The answer must come from it
    // here, since the file of the first save is gone.
    EXPECT_EQ(load_phone_proxy(h.paths, h.cache), rec("10.0.0.1"));
    EXPECT_EQ(h.log.app_lines.size(), 1u);
}

// Without a configuration directory the file lives in the temporary directory, which others
// may share: only a regular file of our own is read, and a link there is replaced, not followed.
struct TempFallback : Home {
    // Home is constructed first, so root is already set here, and it was made under the ordinary
    // temporary directory, before TMPDIR changes.
    std::string tmp = root + "/tmp";
    std::string old_tmpdir;
    TempFallback() {
        // An empty configuration home is what selects the fallback.
        paths.config_home.clear();
        std::filesystem::create_directories(tmp);
        ::chmod(tmp.c_str(), 0700);
        // The environment belongs to the whole process, so the old value is kept for the
        // destructor to put back.
        if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    // Runs before ~Home removes the tree, so TMPDIR does not point at a deleted directory. A
    // TMPDIR that was empty before ends up unset.
    ~TempFallback() {
        if (old_tmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
};

TEST(PhoneProxySettings, TheTemporaryDirectoryFallback) {
    TempFallback t;
    EXPECT_EQ(t.file(), t.tmp + "/phone-proxy.json");
    ASSERT_TRUE(save_phone_proxy(t.paths, &t.log, rec("192.168.43.1"), t.cache));
    EXPECT_EQ(t.mode(), 0600u);
    // The cache used for the save would answer without touching the disk; an empty one makes the
    // load read the file.
    PhoneProxyCache fresh;
    EXPECT_EQ(load_phone_proxy(t.paths, fresh), rec("192.168.43.1"));
}

TEST(PhoneProxySettings, TheFallbackNeverFollowsALink) {
    TempFallback t;
    const std::string elsewhere = t.root + "/planted.json";
    std::ofstream(elsewhere) << R"({"enabled":true,"host":"10.6.6.6"})";
    std::filesystem::create_symlink(elsewhere, t.file());
    EXPECT_EQ(load_phone_proxy(t.paths, t.cache), PhoneProxy{});
    ASSERT_TRUE(save_phone_proxy(t.paths, &t.log, rec("10.0.0.7"), t.cache));
    // The save puts a regular file in place of the link, and the file it pointed to keeps its
    // text.
    EXPECT_FALSE(std::filesystem::is_symlink(t.file()));
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"enabled":true,"host":"10.6.6.6"})");
}

TEST(PhoneProxySettings, TheFallbackRefusesAFileOfAnotherOwnerAndAnOpenDirectory) {
    TempFallback t;
    std::ofstream(t.file()) << R"({"enabled":true,"host":"10.6.6.6"})";
    // Giving a file to another user takes root's rights, so this part is left out for ordinary
    // users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(t.file().c_str(), 65534, 65534), 0);
        EXPECT_EQ(load_phone_proxy(t.paths, t.cache), PhoneProxy{});
    }
    ::chmod(t.tmp.c_str(), 0777);  // writable by all and not sticky
    // The load above may have cached the defaults, which would make the next check pass without
    // reading anything.
    PhoneProxyCache fresh;
    EXPECT_EQ(load_phone_proxy(t.paths, fresh), PhoneProxy{});
    // In such a directory any user can rename or delete the files of others, so a save is refused
    // too, and the error names the directory.
    auto r = save_phone_proxy(t.paths, &t.log, rec("10.0.0.7"), fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Не удалось сохранить настройки: " + t.tmp + ": writable by others");
}

}  // namespace
}  // namespace pelbux::phone
