#include "platform/linux/x11_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/file_replace.h"

namespace platform::linux_gtk {
namespace {

// One channel of a visual: where it sits in a pixel and how to widen it to
// 8 bits.
struct Channel {
  int shift = 0;
  std::uint32_t max = 0;  // the channel's largest value; 0 for no channel

  explicit Channel(std::uint32_t mask) {
    if (mask == 0) return;
    shift = __builtin_ctz(mask);
    max = mask >> shift;
  }
  std::uint8_t of(std::uint32_t pixel) const {
    if (max == 0) return 0;
    const std::uint32_t value = (pixel >> shift) & max;
    // The usual 8-bit channel needs no scaling.
    return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / max);
  }
};

const xcb_visualtype_t* find_visual(const xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem; xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == id) return visual.data;
    }
  }
  return nullptr;
}

}  // namespace

core::Status write_x11_image(xcb_connection_t* c, const xcb_screen_t* screen, xcb_drawable_t drawable,
                             std::uint8_t depth, xcb_visualid_t visual_id, int x, int y, int width, int height,
                             const std::string& path, const char* type, std::string* jpeg_copy,
                             const std::function<void(std::string)>& copy_made) {
  if (width <= 0 || height <= 0) return core::fail("empty area");
  const xcb_setup_t* setup = xcb_get_setup(c);
  int bits_per_pixel = 0;
  std::size_t pad = 32;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == depth) {
      bits_per_pixel = f.data->bits_per_pixel;
      pad = f.data->scanline_pad;
    }
  }
  const xcb_visualtype_t* visual = find_visual(screen, visual_id);
  if (!visual || (bits_per_pixel != 32 && bits_per_pixel != 24 && bits_per_pixel != 16)) {
    return core::fail("unsupported display format ({} bits per pixel)", bits_per_pixel);
  }

  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(height), ~0u),
                          &error),
      &std::free);
  if (!image) {
    const int code = error ? error->error_code : 0;
    std::free(error);
    return core::fail("the X server refused the image (error {})", code);
  }
  const std::uint8_t* data = xcb_get_image_data(image.get());
  const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  const std::size_t bytes_pp = static_cast<std::size_t>(bits_per_pixel / 8);
  // Scan lines are padded to the format's unit.
  const std::size_t line_bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(bits_per_pixel);
  const std::size_t stride = (line_bits + pad - 1) / pad * pad / 8;
  if (length < stride * static_cast<std::size_t>(height)) return core::fail("short image from the X server");
  const bool msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

  // The picture is written over the server's reply, row after row: an RGB
  // pixel takes no more room than the pixel it is made from, so nothing
  // unread is overwritten, and no second picture-sized buffer is needed.
  guchar* rgb = reinterpret_cast<guchar*>(xcb_get_image_data(image.get()));
  std::vector<guchar> wider;
  if (bytes_pp < 3) {
    wider.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    rgb = wider.data();
  }
  const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
  guchar* out = rgb;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* p = data + static_cast<std::size_t>(row) * stride;
    for (int col = 0; col < width; ++col, p += bytes_pp, out += 3) {
      std::uint32_t pixel = 0;
      for (std::size_t b = 0; b < bytes_pp; ++b) {
        const std::size_t at = msb_first ? b : bytes_pp - 1 - b;
        pixel = (pixel << 8) | p[at];
      }
      out[0] = red.of(pixel);
      out[1] = green.of(pixel);
      out[2] = blue.of(pixel);
    }
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  if (!pixbuf) return core::fail("cannot hold the image");
  // Encoded in memory and written by us as a new file: gdk-pixbuf's own save
  // would follow a link put at the path and leave the file readable by
  // everyone.
  GError* save_error = nullptr;
  gchar* encoded = nullptr;
  gsize encoded_size = 0;
  if (jpeg_copy) {
    // Fine enough that the copy looks as the window does; a copy that
    // cannot be made leaves the card with the PNG.
    jpeg_copy->clear();
    if (gdk_pixbuf_save_to_buffer(pixbuf, &encoded, &encoded_size, "jpeg", nullptr, "quality", "90", nullptr)) {
      jpeg_copy->assign(encoded, encoded_size);
    }
    g_free(encoded);
    encoded = nullptr;
    encoded_size = 0;
    if (copy_made && !jpeg_copy->empty()) {
      std::string copy = std::move(*jpeg_copy);
      jpeg_copy->clear();
      copy_made(std::move(copy));
    }
  }
  const gboolean saved =
      std::string_view(type) == "jpeg"
          ? gdk_pixbuf_save_to_buffer(pixbuf, &encoded, &encoded_size, "jpeg", &save_error, "quality", "85", nullptr)
      : std::string_view(type) == "png" && jpeg_copy
          // A picture someone waits for, at zlib's fastest level: it encodes
          // several times faster than at the default, a little larger.
          ? gdk_pixbuf_save_to_buffer(pixbuf, &encoded, &encoded_size, "png", &save_error, "compression", "1", nullptr)
          : gdk_pixbuf_save_to_buffer(pixbuf, &encoded, &encoded_size, type, &save_error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = save_error && save_error->message ? save_error->message : "unknown error";
    g_clear_error(&save_error);
    return core::fail("{}", text);
  }
  auto written = core::write_new_file(path, std::string_view(encoded, encoded_size));
  g_free(encoded);
  if (!written) return core::fail("cannot write {}: {}", path, written.error());
  return core::ok();
}

}  // namespace platform::linux_gtk
