#pragma once
// The pieces of an address that the backends need (no full URL parser).
#include <string>
#include <string_view>

namespace platform::shared {

// "scheme://host[:port]" in lower case, the port left out when it is the
// scheme's default; "null" for addresses without a host (about:blank, data:).
std::string origin_of(std::string_view url);

std::string scheme_of(std::string_view url);

// The path of a hierarchical address, percent-decoded, always starting with
// "/"; query and fragment dropped.
std::string path_of(std::string_view url);

}  // namespace platform::shared
