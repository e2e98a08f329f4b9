// XCB rather than Xlib: its errors come back with each request instead of through one
// process-wide handler, which the window's own Xlib connection (GDK's) must keep.
#include "shell/gtk/x11_transient.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace pelbux::shell::gtk {
namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// The root's children and theirs: client windows, bare or inside a window manager's frame.
std::vector<xcb_window_t> candidate_windows(xcb_connection_t* c, xcb_window_t root) {
    std::vector<xcb_window_t> out;
    std::vector<xcb_window_t> level = {root};
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        for (xcb_window_t w : level) cookies.push_back(xcb_query_tree(c, w));
        std::vector<xcb_window_t> next;
        for (auto cookie : cookies) {
            xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c, cookie, nullptr);
            if (!reply) continue;
            xcb_window_t* kids = xcb_query_tree_children(reply);
            next.insert(next.end(), kids, kids + xcb_query_tree_children_length(reply));
            std::free(reply);
        }
        out.insert(out.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return out;
}

struct Props {
    xcb_get_property_cookie_t pid, type, transient;
};

struct Atoms {
    xcb_atom_t pid, type, normal, dialog;
};

// Parents every window of `pid` that is a normal window or a dialog and has no parent yet;
// answers whether there was one. (GDK's group leader carries the process id but no type, and
// the process has popup windows of other types that are never parented.)
bool made_transient(xcb_connection_t* c, xcb_window_t root, pid_t pid, xcb_window_t parent, const Atoms& atoms) {
    std::vector<xcb_window_t> windows = candidate_windows(c, root);
    std::vector<Props> props;
    for (xcb_window_t w : windows) {
        props.push_back({xcb_get_property(c, 0, w, atoms.pid, XCB_ATOM_CARDINAL, 0, 1),
                         xcb_get_property(c, 0, w, atoms.type, XCB_ATOM_ATOM, 0, 1),
                         xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1)});
    }
    bool done = false;
    for (size_t i = 0; i < windows.size(); ++i) {
        auto* p = xcb_get_property_reply(c, props[i].pid, nullptr);
        auto* t = xcb_get_property_reply(c, props[i].type, nullptr);
        auto* tr = xcb_get_property_reply(c, props[i].transient, nullptr);
        bool ours = p && p->format == 32 && xcb_get_property_value_length(p) == 4 &&
                    *static_cast<uint32_t*>(xcb_get_property_value(p)) == static_cast<uint32_t>(pid);
        xcb_atom_t type = t && t->format == 32 && xcb_get_property_value_length(t) >= 4
                              ? *static_cast<xcb_atom_t*>(xcb_get_property_value(t))
                              : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        bool dialog = type != XCB_ATOM_NONE && (type == atoms.normal || type == atoms.dialog);
        bool parentless = !tr || xcb_get_property_value_length(tr) == 0;
        if (ours && dialog && parentless) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, windows[i], XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                                &parent);
            done = true;
        }
        std::free(p);
        std::free(t);
        std::free(tr);
    }
    if (done) xcb_flush(c);
    return done;
}

}  // namespace

void make_transient_when_shown(const std::string& display, pid_t pid, unsigned long parent,
                               const std::atomic<bool>& stop, std::chrono::milliseconds give_up) {
    if (display.empty() || pid <= 0 || parent == 0) return;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    Atoms atoms{atom(c, "_NET_WM_PID"), atom(c, "_NET_WM_WINDOW_TYPE"), atom(c, "_NET_WM_WINDOW_TYPE_NORMAL"),
                atom(c, "_NET_WM_WINDOW_TYPE_DIALOG")};
    auto deadline = std::chrono::steady_clock::now() + give_up;
    // Quick until the dialog is parented (it should not show as a window of its own even for a
    // moment), then slower for any further window of the program until the deadline.
    auto pause = std::chrono::milliseconds(50);
    while (!stop && std::chrono::steady_clock::now() < deadline && atoms.pid && atoms.type) {
        if (made_transient(c, root, pid, static_cast<xcb_window_t>(parent), atoms)) pause = std::chrono::milliseconds(250);
        if (xcb_connection_has_error(c)) break;
        std::this_thread::sleep_for(pause);
    }
    xcb_disconnect(c);
}

}  // namespace pelbux::shell::gtk
