/*
 * Redraws a tray glyph in two fixed tones, light over an outline, using only the source's alpha;
 * its colours are dropped.
 */
#include "platform/linux/tray_glyph.h"

#include <algorithm>
#include <cmath>

namespace platform::linux_gtk {

TrayIcon panel_readable_glyph(const TrayIcon& glyph) {
  const int w = glyph.width, h = glyph.height;
  // The indexing below relies on four bytes per pixel, so an empty or mis-sized glyph comes back
  // unchanged.
  if (w <= 0 || h <= 0 || glyph.rgba.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
    return glyph;
  }
  const auto alpha = [&](int x, int y) { return glyph.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3]; };
  // Rounded up so the square window covers a fractional width; the distance test then trims it to
  // a disc.
  const int reach = static_cast<int>(std::ceil(kOutlineWidth));
  TrayIcon out{w, h, std::vector<std::uint8_t>(glyph.rgba.size(), 0)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The outline: the glyph's alpha spread by its width around each pixel.
      std::uint8_t spread = 0;
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          const int sx = x + dx, sy = y + dy;
          // The image doesn't grow, so an outline past the edge is cut off.
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          if (std::hypot(dx, dy) > kOutlineWidth + 0.01) continue;
          spread = std::max(spread, alpha(sx, sy));
        }
      }
      // The light glyph over its outline ("over" with an opaque-enough base).
      const double a = alpha(x, y) / 255.0;
      const double b = spread / 255.0;
      const double out_alpha = a + b * (1 - a);
      std::uint8_t* px = &out.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      // Skipped before the division by zero; the pixel stays transparent from the zero fill.
      if (out_alpha <= 0) continue;
      // Dividing by out_alpha keeps the stored colour unpremultiplied: with a = 0 and b = 0.5 it
      // is exactly kGlyphOutline, at half alpha.
      const double colour = (kGlyphLight * a + kGlyphOutline * b * (1 - a)) / out_alpha;
      const auto c = static_cast<std::uint8_t>(std::lround(colour));
      px[0] = px[1] = px[2] = c;
      px[3] = static_cast<std::uint8_t>(std::lround(out_alpha * 255));
    }
  }
  return out;
}

}  // namespace platform::linux_gtk
