#pragma once
// The overlay window "appshot-overlay" and the fly-in of a shot into the chat
// composer. The window stays between shots, hidden, with its page loaded: a
// shot that follows another only hands its page the geometry and the image
// (one script) and shows the window. Once the page says its card is ready
// the shot takes off; once it says the card is in the composer slot, and not
// before the hand-off's fixed time after the take-off, the shot is handed
// over, and once the flight has ended the window leaves the screen (a bound
// stands in for a page that never says). After a while without shots the
// window goes with its page's process, and the next shot builds them again.
//
// All of the overlay's state belongs to the main thread: the capture thread
// and the timers post to it, and no lock is held around a window call. The
// shell keeps the state with its managed states; each context carries it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/geometry.h"

namespace appshots {

struct AppshotContext;
using AppshotContextPtr = std::shared_ptr<const AppshotContext>;

// The overlay window's state: its page, the parked and the flying shot, its
// timers and listeners.
struct AppshotOverlayState;
std::shared_ptr<AppshotOverlayState> make_appshot_overlay_state();

inline constexpr std::string_view kOverlayLabel = "appshot-overlay";
inline constexpr std::string_view kOverlayUrl = "wendle://localhost/appshot-overlay.html";
// The overlay page's notices, each {"flight": n} with the number of the
// flight in that page (its first is 1): the card is ready to fly (its image
// decoded), it has reached the composer slot (where it bounces and then
// fades into the composer's picture), and the flight has ended.
inline constexpr std::string_view kCardReadyEvent = "appshot-overlay:card-ready";
inline constexpr std::string_view kCardLandedEvent = "appshot-overlay:card-landed";
inline constexpr std::string_view kFlightEndedEvent = "appshot-overlay:flight-ended";
// How long the overlay stays without shots.
inline constexpr std::chrono::seconds kOverlayReleaseAfter{30};

struct AppshotFlyInRequest {
  std::string image;     // "data:image/png;base64,..."
  std::string geometry;  // AppshotFlyGeometry as compact JSON, relative to the window's frame
  std::string request_id;
  // In screen points: the captured window, where the composer slot was at
  // the start, and the screen the overlay may grow into when window "main"
  // has moved by the take-off; the slot empty when unknown (it is then not
  // read again).
  platform::Rect window_on_screen;
  platform::Rect slot_on_screen;
  platform::Rect screen;
  // The card flies while the shot's PNG is still being written: its
  // hand-off waits for appshot_image_written.
  bool image_pending = false;
};

// From any thread: the window exists or was made at (x, y, width, height).
bool ensure_appshot_overlay_window(const AppshotContextPtr& ctx, double x, double y, double width, double height);
// From any thread; returns at once. The window takes the frame given (the
// flight's box, to which the geometry is relative), the page gets the shot as
// soon as it is loaded (at once when it is).
void start_appshot_fly_in(const AppshotContextPtr& ctx, AppshotFlyInRequest request, double x, double y, double width,
                          double height);

// From any thread, once for a request started with `image_pending`: its PNG
// is written (its hand-off may come), or could not be (it hands over
// nothing).
void appshot_image_written(const AppshotContextPtr& ctx, const std::string& request_id, bool written);

// The longest a flight of this geometry may keep the overlay after take-off,
// and the latest its hand-off comes when the page never says it landed.
std::chrono::milliseconds appshot_flight_bound(std::string_view geometry_json);

// The scripts evaluated in the overlay page: each calls its entry point only
// when the page defines it. One flight's are handed over as one script.
std::string fly_geometry_script(std::string_view geometry_json);
std::string image_chunk_script(std::string_view chunk);
std::string fly_start_script();
std::string fly_in_script(std::string_view geometry_json, std::string_view image_data_url);
std::string fly_to_script(std::string_view retarget_json);

// The page of the overlay last made is loaded and set up for a flight (any
// thread).
bool appshot_overlay_page_ready();
// Forgets that page's readiness, for tests that start afresh (each with a
// state of its own).
void reset_appshot_overlay_state_for_tests();

}  // namespace appshots
