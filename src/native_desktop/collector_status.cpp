#include "native_desktop/collector_status.h"

#include "core/file_replace.h"
#include "native_desktop/activity_store_paths.h"

namespace wendle::native_desktop {
namespace {

constexpr auto kReplaceInvalid = core::JsonValue::error_handler_t::replace;

std::string dump(const core::JsonValue& value) { return value.dump(-1, ' ', false, kReplaceInvalid); }

}  // namespace

std::string write_collector_status_json(const CollectorStatus& status) { return dump(core::write_json(status)); }

void write_pretty_json_string_field(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  out += "\n  ";
  out += dump(core::JsonValue(std::string(key)));
  out += ": ";
  out += value ? dump(core::JsonValue(*value)) : std::string("null");
}

std::string write_collector_status_pretty(const CollectorStatus& status) {
  const core::JsonValue object = core::write_json(status);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out += ",";
    first = false;
    if (value.is_string() || value.is_null()) {
      write_pretty_json_string_field(out, key,
                                     value.is_null() ? std::nullopt : std::optional(value.get<std::string>()));
    } else {
      out += "\n  " + dump(core::JsonValue(key)) + ": " + dump(value);
    }
  }
  out += "\n}";
  return out;
}

core::Status write_collector_status_file(const std::filesystem::path& root, const CollectorStatus& status) {
  if (auto made = create_private_dirs(root); !made) {
    return core::fail("Failed to create native desktop root: {}", made.error());
  }
  const std::string text = write_collector_status_pretty(status);
  // Replaced whole: the page and the collector's own loop read it while the
  // loop rewrites it after each sample.
  if (auto written = core::replace_file(root / kCollectorStatusFile, text, 0600); !written) {
    return core::fail("Failed to write collector status: {}", written.error());
  }
  return core::ok();
}

}  // namespace wendle::native_desktop
