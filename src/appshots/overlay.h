#pragma once
// The overlay window "appshot-overlay" and the fly-in of a shot into the chat
// composer: the page gets the geometry, the image in slices and the start;
// once it says its card is ready the shot takes off, 551 ms later the newest
// fly-in hands the shot over, and the window goes when the page says the
// flight has ended.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace appshots {

struct AppshotContext;
using AppshotContextPtr = std::shared_ptr<const AppshotContext>;

inline constexpr std::string_view kOverlayLabel = "appshot-overlay";
inline constexpr std::string_view kOverlayUrl = "wendle://localhost/appshot-overlay.html";
inline constexpr std::size_t kImageChunkChars = 65536;
// The overlay page's notices, each {"flight": n} with the number of the
// flight in that page (its first is 1): the card is ready to fly (its image
// decoded), and the flight has ended.
inline constexpr std::string_view kCardReadyEvent = "appshot-overlay:card-ready";
inline constexpr std::string_view kFlightEndedEvent = "appshot-overlay:flight-ended";

struct AppshotFlyInRequest {
  std::string image;     // "data:image/png;base64,..."
  std::string geometry;  // AppshotFlyGeometry as compact JSON
  std::string request_id;
};

bool ensure_appshot_overlay_window(const AppshotContextPtr& ctx, double x, double y, double width, double height);
void start_appshot_fly_in(const AppshotContextPtr& ctx, AppshotFlyInRequest request, double x, double y, double width,
                          double height);
void run_appshot_fly_in(const AppshotContextPtr& ctx, AppshotFlyInRequest request, std::uint64_t generation);
// The overlay page finished loading.
void on_appshot_overlay_ready(const AppshotContextPtr& ctx);

// The longest a flight of this geometry may keep the overlay after take-off.
std::chrono::milliseconds appshot_flight_bound(std::string_view geometry_json);

// The scripts evaluated in the overlay page.
std::string fly_geometry_script(std::string_view geometry_json);
std::string image_chunk_script(std::string_view chunk);
std::string fly_start_script();

// Process-wide fly-in state, for tests that start afresh.
bool appshot_overlay_page_ready();
void reset_appshot_overlay_state_for_tests();

}  // namespace appshots
