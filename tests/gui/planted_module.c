/* A module a hostile user plants for root to load (GTK_MODULES, GIO_EXTRA_MODULES, ...): when
 * any process loads it, it leaves "<its own path>.loaded" holding the loader's uid. The test
 * checks that the client as root never does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

static int anchor;

__attribute__((constructor)) static void planted(void) {
    Dl_info info;
    if (!dladdr(&anchor, &info) || !info.dli_fname) return;
    char path[4096];
    snprintf(path, sizeof path, "%s.loaded", info.dli_fname);
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "loaded by uid %d\n", (int)geteuid());
    fclose(f);
}

/* What GTK looks for in a module; never reached when the module is not loaded. */
void gtk_module_init(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
}
