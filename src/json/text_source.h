// A strict pull reader over JSON text for our record files: no byte-order mark, no trailing
// commas, UTF-8 checked, integers without fraction or exponent, errors with line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/kind.h"

namespace velloran::json {

// Reads one JSON text value by value. Every read either consumes exactly one value or throws
// ReadError; callers walk objects with begin_object/next_key and arrays with
// begin_array/next_element, consuming one value after each `true`.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // The kind of the next value (after white space); a character that starts no value fails.
  [[nodiscard]] Kind peek();
  // Consumes a null and returns true, or leaves any other value in place and returns false.
  [[nodiscard]] bool consume_null();

  void begin_object();
  // Moves to the next member: returns false at the closing brace, else decodes the key into
  // `key` and leaves the reader at the member's value.
  [[nodiscard]] bool next_key(std::string& key);
  void begin_array();
  // Returns false at the closing bracket, else leaves the reader at the next element.
  [[nodiscard]] bool next_element();

  [[nodiscard]] std::string read_string();
  [[nodiscard]] bool read_bool();
  // An integer in 0..max written without fraction or exponent; `type` names it in errors.
  [[nodiscard]] std::uint64_t read_unsigned(std::uint64_t max, std::string_view type);
  [[nodiscard]] std::int64_t read_i64();
  // Any JSON number; a number too large for a double fails.
  [[nodiscard]] double read_double();
  // Skips one well-formed value of any depth (iterative, so nesting depth is no limit).
  void skip_value();
  // Only white space may follow the value that was read.
  void finish();

  [[noreturn]] void fail(std::string message) const { fail_at(pos_, std::move(message)); }
  [[noreturn]] void fail_at(std::size_t pos, std::string message) const;
  // "invalid type: <found>, expected <expected>" for the value at the reader's position.
  [[noreturn]] void fail_type(std::string_view expected);

 private:
  struct NumberToken {
    std::size_t start;
    std::size_t end;
    bool negative;
    bool integer;  // no fraction and no exponent
  };

  void skip_ws();
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char cur() const { return text_[pos_]; }
  void expect_literal(std::string_view word);
  // Parses the string at pos_ (which is a quote); appends the decoded text unless out is null.
  void parse_string(std::string* out);
  [[nodiscard]] NumberToken scan_number();
  // Magnitude of an integer token; false when it does not fit 64 bits.
  [[nodiscard]] bool integer_magnitude(const NumberToken& t, std::uint64_t& out) const;
  void skip_scalar(Kind kind);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no member read yet
};

}  // namespace velloran::json
