/*
 * Cuts a component's text into content lines, reads their values, and edits single properties
 * while the other lines keep their bytes. split_content_lines gives each line a range, a name and
 * a nesting depth; ComponentLines keeps the raw text with them and uses the depth to tell the
 * component's own properties from those of a nested one. A value is read by unfolding first, then
 * cutting at the colon, then unescaping. Writing runs the other way with folding last, so set()
 * and add() take lines that are not yet folded.
 */
#include "env_assist_bridge/calendar/ical_lines.h"

#include <algorithm>
#include <cctype>

namespace wendle::ical {

namespace {

// A parameter or the value ends the name: "dtstart;TZID=X:1" gives "DTSTART". Text with neither
// ';' nor ':' is taken whole. The cast keeps bytes above 127 from reaching toupper as negative
// numbers, which it does not accept.
std::string name_of(std::string_view unfolded) {
  std::string name;
  for (char c : unfolded) {
    if (c == ';' || c == ':') break;
    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

// Where the first physical line of `text` at `pos` and its continuations end.
std::size_t content_line_end(std::string_view text, std::size_t pos) {
  std::size_t at = pos;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return text.size();
    at = eol + 1;
    if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) return at;
  }
  return at;
}

}  // namespace

// The outer BEGIN, its properties and its END have depth 0; the BEGIN, properties and END of an
// alarm inside an event have 1. The ranges touch and cover the whole text, so joining them gives
// it back.
std::vector<ContentLine> split_content_lines(std::string_view text) {
  std::vector<ContentLine> out;
  int level = -1;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = content_line_end(text, pos);
    ContentLine line{pos, end, {}, 0};
    // Only the name is needed here: unfold no more than its start.
    const std::string head = unfold(text.substr(pos, std::min<std::size_t>(end - pos, 256)));
    line.name = name_of(head);
    if (line.name == "BEGIN") {
      line.depth = ++level;
    } else if (line.name == "END") {
      line.depth = level;
      // A stray END leaves the level at -1, so that the next BEGIN still opens at depth 0.
      if (level > -1) --level;
    } else {
      line.depth = level;
    }
    if (line.depth < 0) line.depth = 0;
    out.push_back(std::move(line));
    pos = end;
  }
  return out;
}

// Expects a single content line: each line break is dropped, even one with no space or tab after
// it.
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t eol = raw.find('\n', pos);
    const bool last = eol == std::string_view::npos;
    std::size_t stop = last ? raw.size() : eol;
    // One carriage return belongs to the line's end; one before it is text.
    if (!last && stop > pos && raw[stop - 1] == '\r') --stop;
    out.append(raw.substr(pos, stop - pos));
    if (last) break;
    pos = eol + 1;
    if (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t')) ++pos;
  }
  return out;
}

// The result points into `unfolded`, which must outlive it. X;P="a:b":c:d gives c:d.
std::optional<std::string_view> line_value(std::string_view unfolded) {
  bool quoted = false;
  for (std::size_t i = 0; i < unfolded.size(); ++i) {
    const char c = unfolded[i];
    if (c == '"') quoted = !quoted;
    if (c == ':' && !quoted) return unfolded.substr(i + 1);
  }
  return std::nullopt;
}

// Pairs are taken from left to right, so an escaped backslash followed by "n" gives a backslash
// and an "n", not a line break. A lone backslash at the end is kept.
std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char n = value[i + 1];
    if (n == '\\' || n == ';' || n == ',') {
      out.push_back(n);
      ++i;
    } else if (n == 'n' || n == 'N') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == ';' || c == ',') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The width leaves out the line end but counts the leading space: 100 ASCII characters become a
// line of 75 and one of a space and 25.
std::string fold_line(std::string_view unfolded, std::string_view eol) {
  std::string out;
  out.reserve(unfolded.size() + unfolded.size() / 74 * 3 + 2);
  std::size_t width = 0;
  for (std::size_t i = 0; i < unfolded.size();) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(unfolded[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // Text cut inside a character has fewer octets left than its lead byte announces.
    len = std::min(len, unfolded.size() - i);
    // A continuation line begins with the space that unfolding takes away.
    if (width + len > 75) {
      out.append(eol);
      out.push_back(' ');
      width = 1;
    }
    out.append(unfolded.substr(i, len));
    width += len;
    i += len;
  }
  out.append(eol);
  return out;
}

ComponentLines::ComponentLines(std::string text) {
  const auto lines = split_content_lines(text);
  for (const auto& l : lines) lines_.push_back({text.substr(l.begin, l.end - l.begin), l.name, l.depth});
  eol_ = "\r\n";
  if (!lines_.empty()) {
    const std::string& first = lines_.front().raw;
    const std::size_t nl = first.find('\n');
    if (nl != std::string::npos && (nl == 0 || first[nl - 1] != '\r')) eol_ = "\n";
  }
}

std::size_t ComponentLines::own_end() const {
  for (std::size_t i = 1; i < lines_.size(); ++i) {
    if (lines_[i].depth == 0 && lines_[i].name == "END") return i;
  }
  return lines_.size();
}

// own_end() is worked out anew on each call, so the answer stays right while set() and remove()
// erase lines.
bool ComponentLines::own(std::size_t i) const {
  return i < own_end() && lines_[i].depth == 0 && lines_[i].name != "BEGIN" && lines_[i].name != "END";
}

std::optional<std::string> ComponentLines::first(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (own(i) && lines_[i].name == name) return unfold(lines_[i].raw);
  }
  return std::nullopt;
}

// New properties must stand before the first nested component, whose BEGIN is the first line
// deeper than 0.
std::size_t ComponentLines::properties_end() const {
  const std::size_t end = own_end();
  for (std::size_t i = 1; i < end; ++i) {
    if (lines_[i].depth > 0) return i;
  }
  return end;
}

// `name` must be in upper case, as stored names are, and `unfolded` must carry the same name: a
// replaced line keeps its stored one.
void ComponentLines::set(std::string_view name, std::string_view unfolded) {
  bool placed = false;
  for (std::size_t i = 0; i < lines_.size();) {
    if (!own(i) || lines_[i].name != name) {
      ++i;
      continue;
    }
    auto it = lines_.begin() + static_cast<std::ptrdiff_t>(i);
    if (!placed) {
      it->raw = fold_line(unfolded, eol_);
      placed = true;
      ++i;
    } else {
      // The next line moves into this index, so `i` stays.
      lines_.erase(it);
    }
  }
  if (!placed) add(unfolded);
}

// `after` is an order of preference: with {"EXDATE", "RDATE"} and two EXDATE lines, the new line
// follows the second EXDATE and RDATE is not looked for.
void ComponentLines::add(std::string_view unfolded, const std::vector<std::string_view>& after) {
  std::size_t at = properties_end();
  for (const auto name : after) {
    bool found = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (own(i) && lines_[i].name == name) {
        at = i + 1;
        found = true;
      }
    }
    if (found) break;
  }
  // A component whose first line does not end (cut short) gets one.
  if (at > 0 && !lines_[at - 1].raw.ends_with('\n')) lines_[at - 1].raw += eol_;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Line{fold_line(unfolded, eol_), name_of(unfolded), 0});
}

void ComponentLines::remove(std::string_view name) {
  // Going backwards, an erased line shifts only lines already visited.
  for (std::size_t i = lines_.size(); i-- > 0;) {
    if (own(i) && lines_[i].name == name) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::string ComponentLines::text() const {
  std::string out;
  for (const auto& l : lines_) out += l.raw;
  return out;
}

}  // namespace wendle::ical
