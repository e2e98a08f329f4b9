// The scan's certificate-name rule over arbitrary bytes standing in for a certificate: the
// input is the expected name, a NUL, then the "certificate". The rule never fails, a search
// text of two bytes or less never counts, and a name the bytes hold bounded by non-name bytes
// always does.
#include <cstdint>
#include <string>

#include "commands/desktop_tun/ladder/preflight_scan.hpp"
#include "commands/desktop_tun/ladder/probe_tls.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = pelbux::fuzz::as_text(data, size);
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string expected(text.substr(0, nul));
    const std::string_view der = text.substr(nul + 1);

    const bool named = pelbux::ladder::certificate_names(der, expected);
    const bool has_blank = expected.find_first_of(" \t\r\n\v\f") != std::string::npos;
    if (!has_blank && expected.size() <= 2 && expected.find('.') == std::string::npos)
        PELBUX_FUZZ_CHECK(!named);
    bool lower = true;
    for (char c : expected) lower &= !(c >= 'A' && c <= 'Z');
    if (!has_blank && lower && expected.size() > 2) {
        const std::string framed = "\x01" + expected + "\x01";
        PELBUX_FUZZ_CHECK(pelbux::ladder::certificate_names(framed, expected));
    }
    (void)pelbux::ladder::valid_server_name(expected);
    return 0;
}
