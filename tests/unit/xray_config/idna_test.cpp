// Punycode by the sample strings of RFC 3492 (section 7.1), and the per-label conversion.
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/idna.hpp"

namespace pelbux::config {
namespace {

TEST(Punycode, Rfc3492SampleStrings) {
    const std::pair<std::u32string, const char*> cases[] = {
        // (A) Arabic (Egyptian)
        {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
         U"\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        // (B) Chinese (simplified)
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        // (E) Hebrew
        {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
         U"\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
         "4dbcagdahymbxekheh6e0a7fei0b"},
        // (I) Russian (Cyrillic), in lower case as an IDNA label is
        {U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433"
         U"\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        // (L) 3<nen>B<gumi><kinpachi><sensei>: basic code points keep their case
        {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        // (N) <sono><supiido><de>: code points above U+FFFF are not involved, a long run is
        {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
        // (S) -> $1.00 <-: only basic code points
        {U"-> $1.00 <-", "-> $1.00 <--"},
        // A code point beyond the BMP.
        {U"\U0001F600", "e28h"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(out);
        EXPECT_EQ(punycode_encode(in), std::optional<std::string>(out));
    }
}

TEST(DomainToAscii, LabelsWithNonAsciiOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"example.org", "example.org"},
        {"Example.ORG", "Example.ORG"},  // ASCII labels keep their case
        {"ПРИМЕР.рф", "xn--e1afmkfd.xn--p1ai"},
        {"mañana.com", "xn--maana-pta.com"},
        {"a．b｡c", "a.b.c"},
        {"при*мер.рф", "при*мер.xn--p1ai"},  // a wildcard label is no name
        {"", ""},
        {"\xff.рф", "\xff.рф"},  // ill-formed text stays as it came
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(domain_to_ascii(in), out);
    }
}

}  // namespace
}  // namespace pelbux::config
