/*
 * Tuning values: rates in hertz, times in seconds of the program's Clock, the tap size in frames
 * and the downstream read size in bytes.
 */
#pragma once

namespace echotap {

inline constexpr double upstreamSampleRate = 16000.0;
inline constexpr double downstreamSampleRate = 24000.0;
inline constexpr double levelInterval = 0.1;
inline constexpr double frameStallTimeout = 4.0;
inline constexpr double watchdogInterval = 1.0;
inline constexpr double recoveryWindow = 10.0;
inline constexpr int maxRecoveriesInWindow = 3;

inline constexpr unsigned tapBufferFrames = 1024;
inline constexpr unsigned downstreamReadSize = 8192;

}  // namespace echotap
