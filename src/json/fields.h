// Building blocks for record readers that work on any source (TextSource or ValueSource):
// members matched against a declared key list with repeats refused, required keys, the
// positional array form, enumerations by text, and typed values.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/kind.h"

namespace velloran::json {

// Index of `key` in `names`, or -1. Members usually come in declared order, so the search
// starts at `hint` (the slot after the previous match) and wraps around.
template <std::size_t N>
[[nodiscard]] int find_field(const std::array<std::string_view, N>& names, std::string_view key,
                             std::size_t hint) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t i = (hint + k) % N;
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Walks an object's members. Known keys go to `on_field(index)`, which must consume the
// value; unknown keys are skipped with their value; a known key met twice fails. Returns the
// set of keys seen.
template <class Src, std::size_t N, class F>
std::bitset<N> read_members(Src& in, const std::array<std::string_view, N>& names, F&& on_field) {
  std::bitset<N> seen;
  std::string key;
  std::size_t hint = 0;
  in.begin_object();
  while (in.next_key(key)) {
    const int i = find_field(names, key, hint);
    if (i < 0) {
      in.skip_value();
      continue;
    }
    if (seen[static_cast<std::size_t>(i)]) in.fail("duplicate field `" + key + "`");
    seen[static_cast<std::size_t>(i)] = true;
    hint = static_cast<std::size_t>(i) + 1;
    on_field(static_cast<std::size_t>(i));
  }
  return seen;
}

// Fails naming the first key, in declared order, that is required but was not seen.
template <class Src, std::size_t N>
void require_fields(Src& in, const std::array<std::string_view, N>& names, const std::bitset<N>& seen,
                    const std::bitset<N>& required) {
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) in.fail("missing field `" + std::string(names[i]) + "`");
  }
}

// Reads the positional form: an array of min..max values handed to `on_field(index)` in
// order. `what` names the record in the length error ("struct Segment with 3 elements").
template <class Src, class F>
void read_positional(Src& in, std::size_t min, std::size_t max, std::string_view what, F&& on_field) {
  in.begin_array();
  std::size_t count = 0;
  while (in.next_element()) {
    if (count == max) in.fail("trailing elements: expected " + std::string(what));
    on_field(count);
    ++count;
  }
  if (count < min) in.fail("invalid length " + std::to_string(count) + ", expected " + std::string(what));
}

// Reads one field of a record given either as an object (`names`) or as an array.
template <class Src, std::size_t N, class F>
std::bitset<N> read_record(Src& in, const std::array<std::string_view, N>& names, std::size_t min_positional,
                           std::string_view what, std::string_view positional_what, F&& on_field) {
  const Kind kind = in.peek();
  if (kind == Kind::Object) return read_members(in, names, on_field);
  if (kind == Kind::Array) {
    std::bitset<N> seen;
    read_positional(in, min_positional, N, positional_what, [&](std::size_t i) {
      seen[i] = true;
      on_field(i);
    });
    return seen;
  }
  in.fail_type(what);
}

// An enumeration from one of its texts, or from an object whose only key is one of the texts
// and whose value is null.
template <class Src, std::size_t N>
[[nodiscard]] std::size_t read_enum_index(Src& in, const std::array<std::string_view, N>& texts) {
  const auto unknown = [&](const std::string& name) {
    std::string message = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) message += (i ? ", `" : "`") + std::string(texts[i]) + "`";
    in.fail(message);
  };
  const auto lookup = [&](const std::string& name) -> std::size_t {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == name) return i;
    }
    unknown(name);
    return 0;
  };
  const Kind kind = in.peek();
  if (kind == Kind::String) return lookup(in.read_string());
  if (kind != Kind::Object) in.fail_type("a variant name");
  std::string key;
  in.begin_object();
  if (!in.next_key(key)) in.fail("invalid type: empty object, expected a variant name");
  const std::size_t index = lookup(key);
  if (!in.consume_null()) in.fail_type("unit variant");
  if (in.next_key(key)) in.fail("invalid type: object with more than one key, expected a variant name");
  return index;
}

template <class Src>
[[nodiscard]] std::uint64_t read_u64(Src& in) {
  return in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

template <class Src>
[[nodiscard]] std::uint32_t read_u32(Src& in) {
  return static_cast<std::uint32_t>(in.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

// A signed integer narrower than 64 bits ("i32" and the like), written without fraction or exponent.
template <class Src>
[[nodiscard]] std::int64_t read_signed(Src& in, std::int64_t min, std::int64_t max, std::string_view type) {
  if (in.peek() != Kind::Number) in.fail_type(type);
  const std::int64_t v = in.read_i64();
  if (v < min || v > max) in.fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type));
  return v;
}

// null gives absent; anything else is read by `read`.
template <class Src, class F>
[[nodiscard]] auto read_optional(Src& in, F&& read) -> std::optional<decltype(read(in))> {
  if (in.consume_null()) return std::nullopt;
  return read(in);
}

}  // namespace velloran::json
