/*
 * Shows tray icons through an AppIndicator library found with dlopen at run time, so the program
 * starts without it. create loads the library on the calling thread, then writes the icon file and
 * builds the menu and indicator on the main thread, and last puts the finished Entry in the map
 * that exists and set_tooltip read. create_mu_ serialises whole creations; mu_ guards the map and
 * the icon file list for short moments and is not held across run_sync, because write_icon takes
 * it on the main thread.
 */
#include "shell/gtk/tray_indicator.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "common/files.hpp"
#include "shell/core/startup_trace.hpp"

namespace pelbux::shell::gtk {

// The indicator library's functions as its C interface defines them. Its enumerations are
// passed as int (the same in the C calling convention here): category 0 is "application
// status", status 1 is "active".
struct IndicatorTray::Api {
    using New = void* (*)(const char* id, const char* icon_name, int category);
    using SetStatus = void (*)(void* indicator, int status);
    using SetMenu = void (*)(void* indicator, GtkMenu* menu);
    using SetIconThemePath = void (*)(void* indicator, const char* path);
    using SetIconFull = void (*)(void* indicator, const char* icon_name, const char* description);
    using SetTitle = void (*)(void* indicator, const char* title);

    // load_api hands out a table only with all of these set, so callers need no null checks.
    New create = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconThemePath set_icon_theme_path = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;

    static constexpr int kCategoryApplicationStatus = 0;
    static constexpr int kStatusActive = 1;
};

// Holds what the menu's signals point to: each signal carries a raw Item pointer, and the Item
// points back to its Entry. Both are heap objects, so moving the owning pointers or growing the
// vector leaves those addresses valid.
struct IndicatorTray::Entry {
    struct Item {
        Entry* entry = nullptr;
        std::string id;
    };
    void* indicator = nullptr;
    std::shared_ptr<Api> api;
    std::function<void(const std::string&)> on_menu;
    std::vector<std::unique_ptr<Item>> items;
};

namespace {

// The cast is unchecked: F must match the C signature of the named function. On failure out keeps
// its value.
template <class F>
bool resolve(void* lib, const char* name, F& out) {
    void* sym = ::dlsym(lib, name);
    if (!sym) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

// Loads the first library that has every function. A loaded library is never unloaded: it
// registers types with GObject that cannot be taken back.
Result<std::shared_ptr<IndicatorTray::Api>, std::string> load_api(const std::vector<std::string>& names) {
    std::string why;
    for (const auto& name : names) {
        // RTLD_NOW makes a library with unresolved functions fail here, where the next name can
        // still be tried, and not at a later call.
        void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            why += (why.empty() ? "" : "; ") + std::string(e ? e : name.c_str());
            continue;
        }
        auto api = std::make_shared<IndicatorTray::Api>();
        // Stops at the first missing function; the partly filled table is then dropped and the
        // next name tried.
        bool ok = resolve(lib, "app_indicator_new", api->create) &&
                  resolve(lib, "app_indicator_set_status", api->set_status) &&
                  resolve(lib, "app_indicator_set_menu", api->set_menu) &&
                  resolve(lib, "app_indicator_set_icon_theme_path", api->set_icon_theme_path) &&
                  resolve(lib, "app_indicator_set_icon_full", api->set_icon_full) &&
                  resolve(lib, "app_indicator_set_title", api->set_title);
        if (ok) return api;
        why += (why.empty() ? "" : "; ") + name + ": нет нужных функций";
    }
    return unexpected("библиотека индикатора недоступна: " + why);
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<IndicatorTray::Entry::Item*>(data);
    if (!item->entry->on_menu) return;
    // An exception must not unwind through GTK's C signal code.
    try {
        item->entry->on_menu(item->id);
    } catch (...) {
        // A handler's failure stays inside the tray.
    }
}

std::string default_icon_parent() {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return r;  // NOLINT(concurrency-mt-unsafe)
    return g_get_tmp_dir();
}

}  // namespace

std::vector<std::string> IndicatorTray::default_library_names() {
    // Tried in this order: Ayatana before the older library, and versioned names before the bare
    // .so names, which usually come with development packages.
    return {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
            "libappindicator3.so"};
}

IndicatorTray::IndicatorTray(MainThread& main_thread) : IndicatorTray(main_thread, Options{}) {}

IndicatorTray::IndicatorTray(MainThread& main_thread, Options options)
    : main_(main_thread), options_(std::move(options)) {}

IndicatorTray::~IndicatorTray() {
    std::lock_guard lk(mu_);
    // The files go first, since rmdir removes only an empty directory. Failures are ignored.
    for (const auto& f : icon_files_) ::unlink(f.c_str());
    if (!icon_dir_.empty()) ::rmdir(icon_dir_.c_str());
}

Result<std::string, std::string> IndicatorTray::write_icon(const std::string& id, const RgbaImage& image) {
    // Requires exactly four bytes per pixel: a 22x22 image needs 22 * 22 * 4 = 1936. The cast
    // comes first so that the product is computed as size_t.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
        return unexpected(std::string("неверный размер картинки значка"));
    }
    if (icon_dir_.empty()) {
        std::string parent = options_.icon_parent_dir.empty() ? default_icon_parent() : options_.icon_parent_dir;
        std::string tmpl = parent + "/pelbux-tray-XXXXXX";
        // mkdtemp makes the directory 0700: the icon is ours alone.
        if (!::mkdtemp(tmpl.data())) return unexpected(parent + ": " + g_strerror(errno));
        // mkdtemp has replaced the X characters in tmpl with the real name. The member is set only
        // on success, so after a failure the next icon tries again.
        icon_dir_ = tmpl;
    }
    // The pixbuf borrows the pixels without copying them, so image must outlive it. Rows have no
    // padding: 22 pixels take 88 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    if (!pixbuf) return unexpected(std::string("картинка значка не создана"));
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        std::string m = err ? err->message : "png";
        g_clear_error(&err);
        return unexpected(m);
    }
    // The file name doubles as the icon name the tray host looks up in the theme path.
    std::string name;
    // Works byte by byte: "a/b" becomes "a_b", so an id cannot lead out of the directory, and a
    // two-byte UTF-8 letter becomes two underscores.
    for (char c : id) name += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
    std::string path = icon_dir_ + "/" + name + ".png";
    auto w = files::write_atomic_owner_only(path, std::string_view(png, png_size));
    g_free(png);
    if (!w) return unexpected(path + ": " + w.error());
    {
        std::lock_guard lk(mu_);
        icon_files_.push_back(path);
    }
    return name;
}

Result<void, std::string> IndicatorTray::create(TrayIconSpec spec) {
    std::lock_guard create_lock(create_mu_);
    // create_mu_ stays held until the entry is in the map, so two calls with the same id cannot
    // both pass this check.
    if (exists(spec.id)) return unexpected("значок " + spec.id + " уже есть");
    Result<void, std::string> result;
    std::unique_ptr<Entry> entry;
    // Loading the indicator library (and the libraries it pulls in) is disk and relocation work
    // that needs no main thread: it is done here, on the caller's thread, so that the window and
    // the page's first requests never wait behind it. Only the GTK calls go to the main thread.
    // (The api fields are guarded by create_mu_, held here.)
    startup_mark("tray library loading");
    if (!api_tried_) {
        // Set before loading, so a failure is remembered too: later calls get the same api_error_
        // without another search.
        api_tried_ = true;
        auto api = load_api(options_.library_names);
        if (api) {
            api_ = *api;
        } else {
            api_error_ = api.error();
        }
    }
    // The lambda refers to locals of this call and fills result and entry, so run_sync must not
    // return before it has finished.
    main_.run_sync([&] {
        if (!api_) {
            result = unexpected(api_error_);
            return;
        }
        std::string icon_name;
        if (spec.icon) {
            auto written = write_icon(spec.id, *spec.icon);
            // Without a usable image the icon is created without one, as when none is given.
            if (written) icon_name = *written;
        }
        auto e = std::make_unique<Entry>();
        e->api = api_;
        e->on_menu = std::move(spec.on_menu);
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : spec.menu) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
            auto data = std::make_unique<Entry::Item>();
            data->entry = e.get();
            data->id = item.id;
            g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), data.get());
            e->items.push_back(std::move(data));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
            gtk_widget_show(w);
        }
        void* ind = api_->create(spec.id.c_str(), icon_name.c_str(), Api::kCategoryApplicationStatus);
        if (!ind) {
            // No indicator has taken the menu, so it is destroyed here, before e frees the items
            // its signals point to.
            gtk_widget_destroy(menu);
            result = unexpected(std::string("индикатор не создан"));
            return;
        }
        // The directory is set before the name that is looked up in it: id "main" gives the file
        // main.png and the icon name main.
        if (!icon_name.empty()) {
            api_->set_icon_theme_path(ind, icon_dir_.c_str());
            api_->set_icon_full(ind, icon_name.c_str(), spec.tooltip.c_str());
        }
        api_->set_title(ind, spec.tooltip.c_str());
        api_->set_menu(ind, GTK_MENU(menu));
        // An indicator starts out passive, so activating it last shows it with its menu and title
        // in place.
        api_->set_status(ind, Api::kStatusActive);
        e->indicator = ind;
        entry = std::move(e);
    });
    // On failure nothing enters the map, so the same id can be tried again.
    if (!result) return result;
    startup_mark("tray made");
    std::lock_guard lk(mu_);
    entries_.emplace(spec.id, std::move(entry));
    return {};
}

bool IndicatorTray::exists(const std::string& id) {
    std::lock_guard lk(mu_);
    return entries_.count(id) != 0;
}

Result<void, std::string> IndicatorTray::set_tooltip(const std::string& id, const std::string& text) {
    void* ind = nullptr;
    std::shared_ptr<Api> api;
    {
        // The pointers are copied out and the lock released before run_sync; holding it could
        // deadlock with main-thread code waiting for mu_.
        std::lock_guard lk(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return unexpected("значка " + id + " нет");
        ind = it->second->indicator;
        api = it->second->api;
    }
    // The function table has no tooltip call, so the text becomes the title, as in create.
    main_.run_sync([&] { api->set_title(ind, text.c_str()); });
    return {};
}

}  // namespace pelbux::shell::gtk
