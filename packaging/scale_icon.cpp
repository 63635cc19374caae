// scale-icon IN OUT SIZE: the program's icon as a SIZE x SIZE PNG, for the hicolor theme.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int size = std::atoi(argv[3]);
  if (size < 8 || size > 1024) return 2;
  GError* err = nullptr;
  GdkPixbuf* src = gdk_pixbuf_new_from_file(argv[1], &err);
  if (!src) {
    std::fprintf(stderr, "scale-icon: %s\n", err->message);
    return 1;
  }
  GdkPixbuf* out = gdk_pixbuf_scale_simple(src, size, size, GDK_INTERP_HYPER);
  if (!out || !gdk_pixbuf_save(out, argv[2], "png", &err, nullptr)) {
    std::fprintf(stderr, "scale-icon: %s\n", err ? err->message : "cannot scale");
    return 1;
  }
  return 0;
}
