#pragma once
// The tray's image on a Linux panel. The shell's glyph is black on clear, as
// a menu bar that recolours template images wants it; Linux panels show an
// image as it is, and most are dark. Drawn light with a dark outline, it
// reads on dark, light and mid-grey panels alike.
#include "platform/menus.h"

namespace platform::linux_gtk {

// Colours of the glyph and its outline (sRGB), and the outline's width in
// pixels of the image.
inline constexpr std::uint8_t kGlyphLight = 0xF2;
inline constexpr std::uint8_t kGlyphOutline = 0x1E;
inline constexpr double kOutlineWidth = 1.5;

// The glyph (its alpha; the colour is ignored) drawn light over a dark
// outline of its shape; an image of the wrong size is returned unchanged.
TrayIcon panel_readable_glyph(const TrayIcon& glyph);

}  // namespace platform::linux_gtk
