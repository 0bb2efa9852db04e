/*
 * Walks a parsed nlohmann::json tree as if it were being read from text. cur_ is the value the
 * next read applies to, and stack_ holds a container and an iterator for each object or array
 * being walked. The read methods leave cur_ where it is; next_key and next_element move it, to the
 * next child or, at the end, back to the container. A value left unread is therefore simply passed
 * over.
 */
#include "json/value_source.h"

#include <cmath>

namespace velloran::json {

Kind ValueSource::peek() const {
  switch (cur_->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Kind::Null;
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::Number;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
  }
  return Kind::Null;
}

// A parsed value keeps no place in a text, so the error carries zeros for its position.
void ValueSource::fail(std::string message) const { throw ReadError(Error{std::move(message), 0, 0}); }

void ValueSource::fail_type(std::string_view expected) const {
  fail("invalid type: " + std::string(kind_name(peek())) + ", expected " + std::string(expected));
}

bool ValueSource::consume_null() { return cur_->is_null(); }

void ValueSource::begin_object() {
  if (!cur_->is_object()) fail_type("an object");
  // The frame keeps the container's address because cur_ moves on to its children; next_key
  // compares with that container's end and returns to it.
  stack_.push_back(Frame{cur_, cur_->cbegin()});
}

bool ValueSource::next_key(std::string& key) {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    // f refers into stack_, so the container is taken from it before pop_back destroys the frame.
    // An empty object gets here on the first call.
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  key = f.it.key();
  cur_ = &f.it.value();
  // Stepping on before the member is read is fine: cur_ points at the value itself, not at the
  // iterator.
  ++f.it;
  return true;
}

void ValueSource::begin_array() {
  if (!cur_->is_array()) fail_type("an array");
  stack_.push_back(Frame{cur_, cur_->cbegin()});
}

bool ValueSource::next_element() {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  cur_ = &*f.it;
  ++f.it;
  return true;
}

std::string ValueSource::read_string() {
  if (!cur_->is_string()) fail_type("a string");
  return cur_->get<std::string>();
}

bool ValueSource::read_bool() {
  if (!cur_->is_boolean()) fail_type("a boolean");
  return cur_->get<bool>();
}

std::uint64_t ValueSource::read_unsigned(std::uint64_t max, std::string_view type) {
  // is_number_integer is also true for unsigned values, so the unsigned case comes first and the
  // branch below sees only signed storage. With max 255, a stored 300 fails here and a stored -1
  // fails there.
  if (cur_->is_number_unsigned()) {
    const auto v = cur_->get<std::uint64_t>();
    if (v > max) fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type));
    return v;
  }
  if (cur_->is_number_integer()) {
    const auto v = cur_->get<std::int64_t>();
    if (v < 0) fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type));
    if (static_cast<std::uint64_t>(v) > max) {
      fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type));
    }
    return static_cast<std::uint64_t>(v);
  }
  if (cur_->is_number_float()) fail("invalid type: floating point, expected " + std::string(type));
  fail_type(type);
}

std::int64_t ValueSource::read_i64() {
  if (cur_->is_number_integer() && !cur_->is_number_unsigned()) return cur_->get<std::int64_t>();
  if (cur_->is_number_unsigned()) {
    const auto v = cur_->get<std::uint64_t>();
    // 9223372036854775808 is one above INT64_MAX and is refused here, where the cast would make it
    // negative.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      fail("invalid value: integer `" + std::to_string(v) + "`, expected i64");
    }
    return static_cast<std::int64_t>(v);
  }
  if (cur_->is_number_float()) fail("invalid type: floating point, expected i64");
  fail_type("i64");
}

double ValueSource::read_double() {
  if (cur_->is_number_float()) {
    const double v = cur_->get<double>();
    if (!std::isfinite(v)) fail("number out of range");
    return v;
  }
  // Tested before the signed case, since an unsigned value above INT64_MAX read as int64_t would
  // come out negative. Integers beyond 2^53 may be rounded to a nearby double.
  if (cur_->is_number_unsigned()) return static_cast<double>(cur_->get<std::uint64_t>());
  if (cur_->is_number_integer()) return static_cast<double>(cur_->get<std::int64_t>());
  fail_type("f64");
}

}  // namespace velloran::json
