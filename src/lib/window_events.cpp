/*
 * Decides what a window event does to the program: a close request hides the window while a
 * session is connected, and otherwise runs the exit steps before the exit call with code 0.
 */
#include "lib/app_window.hpp"
#include "lib/exit_steps.hpp"

namespace pelbux {

shell::WindowEventResponse on_window_event(shell::AppHandle& app, const std::string& window_label,
                                           shell::WindowEvent event) {
    shell::WindowEventResponse response;
    switch (event) {
        case shell::WindowEvent::CloseRequested: {
            if (session_connected(app)) {
                // The tunnel keeps running; the tray and a second start bring the window back.
                response.prevent_close = true;
                (void)app.windows().hide(window_label);
                break;
            }
            quit_steps(app);
            app.exit().exit(0);
            break;
        }
        // A window destroyed without a close request still gets the exit steps, but no exit call
        // here.
        case shell::WindowEvent::Destroyed: {
            quit_steps(app);
            break;
        }
        case shell::WindowEvent::Other:
            break;
    }
    return response;
}

}  // namespace pelbux
