/* window_painted TITLE: exit 0 when a mapped top-level window named TITLE shows a painted page
 * (many colours: text, icons, the page's glows), 1 while it is missing or still one flat colour
 * (the window's own background before the page's first paint), 2 without a display. The
 * product takes no paint-report file from its environment, so its window tests look at the
 * screen instead. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Window find(Display* d, Window w, const char* title) {
    char* name = NULL;
    if (XFetchName(d, w, &name) && name) {
        int same = strcmp(name, title) == 0;
        XFree(name);
        if (same) return w;
    }
    Window root, parent, *kids = NULL;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

static int cmp(const void* a, const void* b) {
    unsigned long x = *(const unsigned long*)a, y = *(const unsigned long*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: window_painted TITLE\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    Window w = find(d, DefaultRootWindow(d), argv[1]);
    XWindowAttributes a;
    if (!w || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8) return 1;
    XImage* img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!img) return 1;
    size_t n = 0, cap = (size_t)(a.width / 4 + 1) * (size_t)(a.height / 4 + 1);
    unsigned long* px = malloc(cap * sizeof *px);
    for (int y = 0; y < a.height; y += 4)
        for (int x = 0; x < a.width; x += 4) px[n++] = XGetPixel(img, x, y);
    qsort(px, n, sizeof *px, cmp);
    size_t distinct = n ? 1 : 0;
    for (size_t i = 1; i < n; ++i) distinct += px[i] != px[i - 1];
    free(px);
    XDestroyImage(img);
    XCloseDisplay(d);
    return distinct >= 16 ? 0 : 1;
}
