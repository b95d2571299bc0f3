#pragma once
// The rows the calendar's tests and its fuzz target compare: a listed item,
// and the content lines of a file with what a write changed in them. No
// test framework here: the fuzz target includes it too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "env_assist_bridge/calendar/calendar_item.h"

namespace calendar_test {

// Every field of an item, in the order the recorded answers keep them
// (tests/fixtures/calendar/answers/answers.json).
inline nlohmann::json item_row(const wendle::CalendarItem& i) {
  return nlohmann::json::array({i.id, i.calendarId, i.title, i.startMs, i.endMs, i.allDay, i.recurring, i.location,
                                i.notes, i.url, i.calendar});
}

// A content line of a calendar file (a line and the lines folded into it),
// with its bytes and its name as written, as another reader splits them.
struct FileLine {
  std::string name;
  std::string bytes;
};

inline std::vector<FileLine> file_lines(const std::string& text) {
  std::vector<FileLine> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = pos;
    do {
      const std::size_t nl = text.find('\n', end);
      end = nl == std::string::npos ? text.size() : nl + 1;
    } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
    FileLine line{"", text.substr(pos, end - pos)};
    for (char c : line.bytes) {
      if (c == ';' || c == ':' || c == '\r' || c == '\n') break;
      line.name.push_back(c);
    }
    out.push_back(std::move(line));
    pos = end;
  }
  return out;
}

// A longest common run of two sequences compared by their bytes: each
// element of either, in order, with what became of it (-1 the second
// dropped it, +1 the second added it, 0 kept).
template <typename T>
std::vector<std::pair<int, const T*>> differences(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<std::vector<std::uint32_t>> common(a.size() + 1, std::vector<std::uint32_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i].bytes == b[j].bytes ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::pair<int, const T*>> out;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i].bytes == b[j].bytes) {
      out.emplace_back(0, &a[i]);
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      out.emplace_back(1, &b[j++]);
    } else {
      out.emplace_back(-1, &a[i++]);
    }
  }
  return out;
}

}  // namespace calendar_test
