// The arguments a second start hands over, split at NUL bytes (an argument cannot hold one):
// the link found must be the first argument with the scheme prefix and carry nothing but the
// plain URL characters, since it goes on to the page as an event.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "lib/sign_in_link.hpp"

namespace {

bool plain_url_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = pelbux::fuzz::as_text(data, size);
    std::vector<std::string> argv;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        argv.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& arg : argv) (void)pelbux::is_sign_in_link_text(arg);

    const auto link = pelbux::find_sign_in_link(argv);
    const std::string* first = nullptr;
    for (const auto& arg : argv) {
        if (arg.starts_with(pelbux::kSignInLinkPrefix)) {
            first = &arg;
            break;
        }
    }
    if (!link) {
        PELBUX_FUZZ_CHECK(!first || !pelbux::is_sign_in_link_text(*first));
        return 0;
    }
    PELBUX_FUZZ_CHECK(first && *link == *first);
    for (char c : *link) PELBUX_FUZZ_CHECK(plain_url_char(static_cast<unsigned char>(c)));
    return 0;
}
