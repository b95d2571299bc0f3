#pragma once
// How a transparent overlay's page is drawn.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::linux_gtk {

// Composited, a frame redraws only what changed on the page: a monitor-sized
// overlay that moves a small disc otherwise has the whole monitor composited
// anew by its web process, and drawn anew by the main thread, every frame.
void draw_only_damage(WebKitSettings* settings);

// Each frame of the window is taken by the X server before the next is drawn.
// A frame reaches the server through cairo's shared-memory staging area,
// whose space cairo takes back only once it knows the server is done with
// it; a flight's frames drawn without waiting each took fresh space there,
// and the area stays resident in this process at its largest (the whole
// 64 MiB area at 1920 x 1080, 250-350 MiB at 3840 x 2160).
void take_each_frame_before_the_next(GtkWidget* window);
bool takes_each_frame_before_the_next(GtkWidget* window);

}  // namespace platform::linux_gtk
