#pragma once
// The content lines of one component's text as they stand in the file. A
// write edits the lines of the properties it sets and leaves every other
// byte as it was; texts are read from the lines themselves, unescaped by the
// format's rules and nothing else (no trimming).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendle::ical {

// One content line: its physical lines (folds included), with their ends.
struct ContentLine {
  std::size_t begin = 0;
  std::size_t end = 0;  // past its last line end
  std::string name;     // upper case; empty for a line without one
  int depth = 0;        // 0: a property of the component itself
};

// `text` split into content lines; a line that begins with a space or a tab
// continues the one before.
std::vector<ContentLine> split_content_lines(std::string_view text);

// The line unfolded, without its end.
std::string unfold(std::string_view raw);

// The value of an unfolded line: what follows the first ':' outside a
// quoted parameter value; nullopt when there is none.
std::optional<std::string_view> line_value(std::string_view unfolded);

// TEXT values: "\\", "\;", "\," and "\n" (or "\N"); any other backslash
// stays as written.
std::string unescape_text(std::string_view value);
std::string escape_text(std::string_view text);

// An unfolded line as written: folded at 75 octets (never inside a UTF-8
// character), each physical line ended by `eol`.
std::string fold_line(std::string_view unfolded, std::string_view eol);

// The lines of one component's text, edited in place.
class ComponentLines {
 public:
  explicit ComponentLines(std::string text);

  // "\r\n", or "\n" when the component's first line ends so.
  const std::string& eol() const { return eol_; }
  // The first own line named `name`, unfolded.
  std::optional<std::string> first(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }

  // The first own line named `name` takes `unfolded` in its place, later
  // ones of that name go; without one, the line is added.
  void set(std::string_view name, std::string_view unfolded);
  // Adds a line after the last own line of the first of `after` that the
  // component has, else where properties end.
  void add(std::string_view unfolded, const std::vector<std::string_view>& after = {});
  void remove(std::string_view name);

  std::string text() const;

 private:
  struct Line {
    std::string raw;
    std::string name;
    int depth;
  };
  // Where the component ends as a reader takes it: its first own END line.
  // What follows that (in a file cut oddly) is not the component's.
  std::size_t own_end() const;
  bool own(std::size_t i) const;
  std::size_t properties_end() const;
  std::vector<Line> lines_;
  std::string eol_;
};

}  // namespace wendle::ical
