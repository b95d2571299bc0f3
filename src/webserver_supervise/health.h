#pragma once
// Health probes of the web port and the main window's address.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/clock.h"

namespace wendle {

inline constexpr std::chrono::milliseconds kHealthTimeout{2000};

// "http://localhost:{port}/api/health"
std::string health_url(std::uint16_t port);
// True only when a GET answers HTTP 200 within 2 s.
bool probe_health_url(const std::string& url);
bool probe_web_server_health();
// "http://localhost:{port}/?boot={epoch ms}"
std::string build_main_window_url(const core::Clock& clock = core::real_clock());
// Epoch milliseconds, 0 before the epoch.
std::int64_t epoch_ms_now(const core::Clock& clock = core::real_clock());

}  // namespace wendle
