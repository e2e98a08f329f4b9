// The save-file dialog: the desktop portal's FileChooser.SaveFile over D-Bus, with zenity as the
// fallback. Blocking until the user answers; runs on the blocking pool and needs nothing from
// the GTK main thread (the portal's answer is awaited on a private main context).
#pragma once
#include <mutex>
#include <string>

#include "shell/core/ports.hpp"

namespace pelbux::shell::gtk {

class PortalSaveDialog final : public SaveDialogPort {
public:
    // parent_window: the portal's parent identifier ("x11:<xid in hex>", or "" for none).
    explicit PortalSaveDialog(std::string parent_window = {});
    void set_parent_window(std::string parent_window);

    // Chosen with the path; Cancelled when the user dismissed the dialog; Unavailable (with
    // both reasons) when neither the portal nor zenity could show one.
    SaveDialogOutcome save_file(const SaveDialogRequest& request) override;

    struct PortalAnswer {
        enum class Kind {
            Chosen,
            Cancelled,
            NoPortal,  // nothing answered, or it ended the request itself: try the fallback
            Failed,    // the user chose something that cannot be used: no second dialog
        };
        Kind kind = Kind::NoPortal;
        std::string path;
        std::string reason;
    };
    static PortalAnswer ask_portal(const SaveDialogRequest& request, const std::string& parent_window);
    // zenity's answer; Unavailable carries its reason. Titled with the product's name, and
    // attached to the parent window when that is an X11 one.
    static SaveDialogOutcome ask_zenity(const SaveDialogRequest& request, const std::string& parent_window);

private:
    std::mutex mu_;
    std::string parent_window_;
};

}  // namespace pelbux::shell::gtk
