#include "shell/gtk/allocator_pace.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

namespace pelbux::shell::gtk {

bool pace_allocator_scavenger(double period_ms) {
    void* address = ::dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
    if (!address) return false;
    // Only a data object of a double's size: a function or a changed type under the same name
    // is left alone.
    Dl_info info{};
    void* entry = nullptr;
    if (::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry) return false;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    // The symbol's type is the low four bits of st_info in both ELF classes.
    if ((symbol->st_info & 0xf) != STT_OBJECT || symbol->st_size != sizeof(double)) return false;
    auto* period = static_cast<double*>(address);
    if (!(*period > 0.0 && *period < period_ms)) return false;
    *period = period_ms;
    return true;
}

}  // namespace pelbux::shell::gtk
