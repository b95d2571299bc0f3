#pragma once
// Logical (device-independent) coordinates, as the windowing system reports
// them before any scale factor is applied.
#include <string>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  std::string name;
  Rect frame;
  Rect work_area;
  double scale_factor = 1.0;
  bool primary = false;
};

}  // namespace platform
