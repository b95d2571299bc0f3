#pragma once
// Argument values of the plug-in commands that read with the modules' own
// reasons ("a number", "i32", "u64") rather than the records' ones.
#include <cstdint>

#include "core/json_record.h"
#include "core/result.h"

namespace wendle::plugins {

struct PluginNumber {
  double value = 0;
  static core::Status read_json(const core::JsonValue& json, PluginNumber& out);
};

// An integer in the range of i32; any other value is "expected i32".
struct PluginI32 {
  std::int32_t value = 0;
  static core::Status read_json(const core::JsonValue& json, PluginI32& out);
};

// A non-negative integer; any other value is "expected u64".
struct PluginU64 {
  std::uint64_t value = 0;
  static core::Status read_json(const core::JsonValue& json, PluginU64& out);
};

}  // namespace wendle::plugins
