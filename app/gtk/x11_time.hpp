// The X server's time of now, for requests a window manager orders by time (focus); "no time"
// on other displays.
#pragma once

#include <gdk/gdk.h>

namespace quil::app {

[[nodiscard]] guint32 display_time_now(GdkWindow* window);

}  // namespace quil::app
