#include "lib/window_log.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "commands/vpn/tech_log.hpp"

namespace pelbux {
namespace {

struct Forwarder {
    std::mutex mu;
    std::weak_ptr<EngineLink> link;
    std::deque<std::string> waiting;
};

Forwarder& forwarder() {
    static auto* const f = new Forwarder();  // leaked: lines come from any thread until exit
    return *f;
}

// Set while this thread hands a line to the link, so that a line the link itself writes about
// a failed send is not handed on again.
thread_local bool tl_forwarding = false;

void send(EngineLink& link, const std::string& text) {
    tl_forwarding = true;
    link.call(kAddWindowLogLine, shell::json{{"text", text}}, shell::Resolver([](shell::Answer) {}));
    tl_forwarding = false;
}

void forward(const std::string& text) {
    // The link's own lines describe the link: while it is down they could not go, and once it
    // is up they say nothing the engine's log needs.
    if (tl_forwarding || text.starts_with("engine link:")) return;
    auto& f = forwarder();
    std::shared_ptr<EngineLink> link;
    {
        std::lock_guard lk(f.mu);
        link = f.link.lock();
        if (!link || !link->connected()) {
            f.waiting.push_back(text);
            while (f.waiting.size() > kWindowLinesWaiting) f.waiting.pop_front();
            return;
        }
    }
    send(*link, text);
}

}  // namespace

void install_window_tech_log(std::shared_ptr<SessionLog> own, std::shared_ptr<EngineLink> link) {
    {
        std::lock_guard lk(forwarder().mu);
        forwarder().link = link;
    }
    auto cb = std::make_shared<const TechLogCallback>([own](std::string text) {
        session_log_append(own, "[tech] " + text);
        forward(text);
    });
    set_tech_log_hook(std::move(cb));
}

void send_waiting_window_lines() {
    auto& f = forwarder();
    std::deque<std::string> lines;
    std::shared_ptr<EngineLink> link;
    {
        std::lock_guard lk(f.mu);
        link = f.link.lock();
        if (!link) return;
        lines.swap(f.waiting);
    }
    for (const auto& line : lines) send(*link, line);
}

std::string window_line_text(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kWindowLineMax));
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
    }
    if (out.size() > kWindowLineMax) {
        size_t cut = kWindowLineMax;
        // Back to the first byte of the character the cut falls in.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace pelbux
