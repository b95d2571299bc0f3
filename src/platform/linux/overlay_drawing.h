#pragma once
// How a transparent overlay's page is drawn.
#include <webkit2/webkit2.h>

namespace platform::linux_gtk {

// Composited, a frame redraws only what changed on the page: a monitor-sized
// overlay that moves a small disc otherwise has the whole monitor composited
// anew by its web process, and drawn anew by the main thread, every frame.
void draw_only_damage(WebKitSettings* settings);

}  // namespace platform::linux_gtk
