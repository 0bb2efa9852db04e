// Writes JSON text with keys in the order the caller gives them, compact or indented by two
// spaces per level (empty containers stay "[]" and "{}"; no line break at the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::json {

// Appends the shortest decimal text that reads back to `value`, keeping a ".0" on whole
// numbers so the value stays a floating-point number; "null" when it is not finite.
void append_double(std::string& out, double value);
// Appends `text` as a JSON string with quotes and escapes; each ill-formed UTF-8 sequence is
// written as U+FFFD, so the text always reads back.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), pretty_(style == Style::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Starts an object member; the next value written is its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);

  template <class T, class F>
  void optional(const std::optional<T>& value, F&& write) {
    if (value) {
      write(*value);
    } else {
      null();
    }
  }
  void optional_string(const std::optional<std::string>& value);
  void optional_u64(const std::optional<std::uint64_t>& value);
  void optional_i64(const std::optional<std::int64_t>& value);

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<std::size_t> counts_;  // members written so far, per open container
};

}  // namespace velloran::json
