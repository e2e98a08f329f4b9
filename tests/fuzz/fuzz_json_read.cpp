// Outside JSON through the one parser and its typed readers: nothing may throw or crash, the
// nesting limit holds, and what parses prints back to the same document.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "fuzz_check.hpp"

namespace {

using pelbux::json_read::json;
namespace jr = pelbux::json_read;

int nesting(const json& v) {
    if (!v.is_structured()) return 0;
    int inner = 0;
    for (const auto& e : v) inner = std::max(inner, nesting(e));
    return inner + 1;
}

// Every reader on one key of an object; the readers must agree with each other.
void read_member(const json& obj, std::string_view key) {
    const json* m = jr::member(obj, key);
    auto s = jr::get_string(obj, key);
    auto b = jr::get_bool(obj, key);
    auto i = jr::get_int(obj, key);
    auto u = jr::get_uint(obj, key);
    auto d = jr::get_number(obj, key);
    auto p = jr::get_port(obj, key);
    const json* o = jr::get_object(obj, key);
    const json* a = jr::get_array(obj, key);
    auto list = jr::get_string_list(obj, key);
    PELBUX_FUZZ_CHECK(!s || (m && m->is_string()));
    PELBUX_FUZZ_CHECK(!b || (m && m->is_boolean()));
    PELBUX_FUZZ_CHECK(!o || (o == m && m->is_object()));
    PELBUX_FUZZ_CHECK(!a || (a == m && m->is_array()));
    PELBUX_FUZZ_CHECK(!list || a);
    PELBUX_FUZZ_CHECK(!i || d);
    PELBUX_FUZZ_CHECK(!u || d);
    if (i) PELBUX_FUZZ_CHECK(p && *p == static_cast<uint16_t>(static_cast<uint64_t>(*i) & 0xFFFFu));
    if (u) PELBUX_FUZZ_CHECK(p && *p == static_cast<uint16_t>(*u & 0xFFFFu));
    if (i && *i >= 0) PELBUX_FUZZ_CHECK(u && *u == static_cast<uint64_t>(*i));
    if (m) {
        PELBUX_FUZZ_CHECK(jr::as_string(*m) == s);
        PELBUX_FUZZ_CHECK(jr::as_bool(*m) == b);
        PELBUX_FUZZ_CHECK(jr::as_int(*m) == i);
        PELBUX_FUZZ_CHECK(jr::as_port(*m) == p);
    }
}

void walk(const json& v, int budget) {
    if (budget <= 0 || !v.is_structured()) return;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) read_member(v, it.key());
    }
    // Keys that are absent, and the empty key.
    for (std::string_view key : {"", "port", "x"}) read_member(v, key);
    for (const auto& e : v) walk(e, budget - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = pelbux::fuzz::as_text(data, size);
    for (int limit : {jr::kDefaultMaxDepth, 4, 1, 0}) {
        auto doc = jr::parse(text, limit);
        if (!doc) continue;
        PELBUX_FUZZ_CHECK(nesting(*doc) <= limit);
        walk(*doc, 8);
        const std::string printed = jr::dump_compact(*doc);
        PELBUX_FUZZ_CHECK(jr::dump_compact(jr::to_ordered(*doc)) == printed);
        auto again = jr::parse(printed, limit);
        PELBUX_FUZZ_CHECK(again.has_value());
        PELBUX_FUZZ_CHECK(*again == *doc);
    }
    return 0;
}
