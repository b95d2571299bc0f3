#include "native_desktop/collector_status.h"

#include "core/file_read.h"
#include "core/file_replace.h"
#include "native_desktop/activity_store_paths.h"

namespace wendle::native_desktop {
namespace {

// A status with its recent events is some kilobytes; far more is none of ours.
constexpr std::size_t kCollectorStatusReadLimit = 4 * 1024 * 1024;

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

namespace {

template <class Object>
std::string pretty_object(const Object& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out += ",";
    first = false;
    if (value.is_string() || value.is_null()) {
      write_pretty_json_string_field(out, key,
                                     value.is_null() ? std::nullopt : std::optional(value.template get<std::string>()));
    } else {
      out += "\n  " + dump(core::JsonValue(key)) + ": " + value.dump(-1, ' ', false, kReplaceInvalid);
    }
  }
  out += "\n}";
  return out;
}

}  // namespace

std::string write_collector_status_pretty(const CollectorStatus& status) {
  return pretty_object(core::write_json(status));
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

core::Status settle_collector_status_file(const std::filesystem::path& root) {
  const auto path = root / kCollectorStatusFile;
  const auto text = core::read_file(path, kCollectorStatusReadLimit);
  if (!text) {
    // Nothing a collector of ours left: there is nothing to settle, and the
    // next status written takes the name (or says why it cannot).
    core::report_unread_file(text.error(), "left as it is");
    return core::ok();
  }
  // Kept in the file's own key order.
  auto object = core::JsonValue::parse(*text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return core::ok();
  const auto running = object.find("running");
  if (running == object.end() || *running != true) return core::ok();
  *running = false;
  if (auto written = core::replace_file(path, pretty_object(object), 0600); !written) {
    return core::fail("Failed to write collector status: {}", written.error());
  }
  return core::ok();
}

}  // namespace wendle::native_desktop
