// A unit of its own, outside the combined ones: the X11 headers define macros (Always, None,
// Status) that would clash with names in the rest of the app.
#include "gtk/x11_time.hpp"

#include <gdk/gdkx.h>

namespace quil::app {

guint32 display_time_now(GdkWindow* window) {
    if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
    return GDK_CURRENT_TIME;
}

}  // namespace quil::app
