#pragma once
// Writing an area of an X11 drawable (the root window, a window, a
// composite pixmap) as an image file through gdk-pixbuf.
#include <functional>
#include <xcb/xcb.h>

#include <string>

#include "core/result.h"

namespace platform::linux_gtk {

// `type` is gdk-pixbuf's format name ("png", "jpeg"). With `jpeg_copy`, for
// a picture someone waits for, the same pixels are also encoded there as
// JPEG, which is quick to encode and to decode, and a PNG is encoded at
// zlib's fastest level. With `copy_made` as well, the copy is handed to it
// as soon as it is made, before the PNG is encoded, and not left in
// `jpeg_copy`. Error texts say what went wrong without a prefix.
core::Status write_x11_image(xcb_connection_t* c, const xcb_screen_t* screen, xcb_drawable_t drawable,
                             std::uint8_t depth, xcb_visualid_t visual_id, int x, int y, int width, int height,
                             const std::string& path, const char* type, std::string* jpeg_copy = nullptr,
                             const std::function<void(std::string)>& copy_made = {});

}  // namespace platform::linux_gtk
