// The same pull interface as TextSource, over a JSON value that is already parsed (the page's
// command arguments arrive that way), so one set of record readers serves both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"
#include "json/kind.h"

namespace velloran::json {

class ValueSource {
 public:
  // `value` must outlive the source.
  explicit ValueSource(const nlohmann::json& value) : cur_(&value) {}

  [[nodiscard]] Kind peek() const;
  [[nodiscard]] bool consume_null();
  void begin_object();
  [[nodiscard]] bool next_key(std::string& key);
  void begin_array();
  [[nodiscard]] bool next_element();
  [[nodiscard]] std::string read_string();
  [[nodiscard]] bool read_bool();
  [[nodiscard]] std::uint64_t read_unsigned(std::uint64_t max, std::string_view type);
  [[nodiscard]] std::int64_t read_i64();
  [[nodiscard]] double read_double();
  void skip_value() {}  // the value is parsed already; moving on is enough
  void finish() {}

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_type(std::string_view expected) const;

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };

  const nlohmann::json* cur_;
  std::vector<Frame> stack_;
};

}  // namespace velloran::json
