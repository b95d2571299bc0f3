#pragma once
// Scripts the native side puts into pages. Every value is JSON-encoded, never
// pasted in as text.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace platform {

// Where a script added with `Application::add_page_script` runs.
enum class ScriptFrames { top, all };

struct PageScript {
  std::string source;
  ScriptFrames frames = ScriptFrames::top;
};

// A JSON text that is also a safe script expression: invalid UTF-8 is
// replaced, and U+2028/U+2029 and "</" are escaped.
std::string script_value(const core::JsonValue& value);

// "window.__haloPos(1,2)": `function_path` must be a dotted path of plain
// identifiers; the arguments are JSON-encoded.
core::Result<std::string> script_call(std::string_view function_path,
                                      std::initializer_list<core::JsonValue> args);

}  // namespace platform
