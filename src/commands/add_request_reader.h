// Reads the record through which every new download enters (the page's `req` and each of
// `reqs`) from a parsed JSON value: an object by key, or an array by position, every field
// defaulted, the first wrong value reported with the JSON reader's words.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/unexpected.h"
#include "store/download_read.h"

namespace velloran::commands {

// Turns a JSON value into a record by sending each field through read_field, which selects the
// field by its index in this list. An object's keys are looked up here to get that index, while an
// array's positions are used as the index directly. The helpers check a value's type before
// converting it and throw Failed on a mismatch; read_add_request catches that and returns the text
// in place of the partly filled record. The order of this list is therefore part of the array
// format: a new key belongs at the end, with a matching case in read_field.
inline constexpr std::array<std::string_view, 18> kAddRequestKeys{
    "url",          "pageUrl",     "title",  "fileName",   "dir",         "headers",
    "cookies",      "media",       "kind",   "startPaused", "queue",      "checksum",
    "torrentSelection", "connections", "thumbnail", "cookieJar", "sizeHint", "description"};

namespace add_request_detail {

// Carries the error text from any depth of the helpers up to read_add_request, where it is caught.
struct Failed {
  std::string message;
};

inline std::string need_text(const nlohmann::json& v) {
  if (!v.is_string()) throw Failed{invalid_type(v, "a string")};
  return v.get<std::string>();
}
// Null means no value here, whereas need_text rejects it.
inline std::optional<std::string> opt_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return need_text(v);
}
inline std::uint64_t need_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view type) {
  // Must come before the is_number_integer test, which is true for unsigned numbers too: a value
  // above the int64 maximum would be misread as signed. With the u32 limit, 4294967296 is refused
  // as one more than the maximum.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw Failed{"invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type)};
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast. As a uint64, -1 becomes the largest value, which would
    // pass the comparison when max is the u64 limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      throw Failed{"invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type)};
    }
    return static_cast<std::uint64_t>(n);
  }
  throw Failed{invalid_type(v, type)};
}
// The store's readers name a wrong top-level type in their own words; ours name the value.
template <class T>
std::optional<T> nested(const nlohmann::json& v, std::string_view expected,
                        json::Result<std::optional<T>> (*read)(const nlohmann::json&)) {
  // Null gives no value. Objects and arrays both go on to the reader, and an error it returns is
  // rethrown as Failed with its own message.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object() && !v.is_array()) throw Failed{invalid_type(v, expected)};
  auto r = read(v);
  if (!r) throw Failed{r.error().message};
  return std::move(r.value());
}

template <class R>
void read_field(R& r, std::size_t index, const nlohmann::json& v) {
  // The case numbers are indexes into kAddRequestKeys, so the two must change together.
  switch (index) {
    case 0: r.url = need_text(v); break;
    case 1: r.pageUrl = opt_text(v); break;
    case 2: r.title = opt_text(v); break;
    case 3: r.fileName = opt_text(v); break;
    case 4: r.dir = opt_text(v); break;
    case 5:
      // Null is refused here, unlike for the optional fields. An array that goes past position 5
      // has to give at least an empty object there, and likewise a real boolean at position 9.
      if (!v.is_object()) throw Failed{invalid_type(v, "a map")};
      r.headers.clear();
      for (auto it = v.begin(); it != v.end(); ++it) r.headers[it.key()] = need_text(it.value());
      break;
    case 6: r.cookies = opt_text(v); break;
    case 7: r.media = nested(v, "struct MediaChoice", &deserialize_media_choice); break;
    case 8:
      if (v.is_null()) {
        r.kind.reset();
      } else {
        auto k = deserialize_kind(v);
        // A string that is not a known kind keeps the reader's own message; any other type is
        // reported as a wrong type.
        if (!k) throw Failed{v.is_string() ? k.error().message : invalid_type(v, "a variant name")};
        r.kind = k.value();
      }
      break;
    case 9:
      if (!v.is_boolean()) throw Failed{invalid_type(v, "a boolean")};
      r.startPaused = v.get<bool>();
      break;
    case 10: r.queue = opt_text(v); break;
    case 11: r.checksum = nested(v, "struct Checksum", &deserialize_checksum); break;
    case 12:
      if (v.is_null()) {
        r.torrentSelection.reset();
      } else {
        if (!v.is_array()) throw Failed{invalid_type(v, "a sequence")};
        // Creates the list before the loop, so an empty array gives an empty selection that stays
        // distinct from null, which gives none.
        r.torrentSelection.emplace();
        for (const auto& item : v) {
          r.torrentSelection->push_back(need_unsigned(item, std::numeric_limits<std::uint64_t>::max(), "u64"));
        }
      }
      break;
    case 13:
      if (v.is_null()) r.connections.reset();
      else r.connections = static_cast<std::uint32_t>(need_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
      break;
    case 14: r.thumbnail = opt_text(v); break;
    case 15:
      // nested would let an object through as well, so anything but null or an array is refused
      // first.
      if (!v.is_null() && !v.is_array()) throw Failed{invalid_type(v, "a sequence")};
      r.cookieJar = nested(v, "a sequence", &deserialize_jar_cookie);
      break;
    case 16:
      if (v.is_null()) r.sizeHint.reset();
      else r.sizeHint = need_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      break;
    case 17: r.description = opt_text(v); break;
  }
}

}  // namespace add_request_detail

// The record, or the reader's error text.
template <class R>
[[nodiscard]] std::variant<R, std::string> read_add_request(const nlohmann::json& value) {
  using namespace add_request_detail;
  // Fields that are not given keep the defaults set here. That includes url: an empty object or
  // array is accepted and yields the default record.
  R r{};
  try {
    if (value.is_object()) {
      // nlohmann's object keeps its keys in byte order, the order in which they are read.
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A key that matches no name is skipped without an error. Because of the byte order,
        // {"url":5,"dir":7} reports the error in "dir", not the one in "url".
        for (std::size_t i = 0; i < kAddRequestKeys.size(); ++i) {
          if (kAddRequestKeys[i] == it.key()) {
            read_field(r, i, it.value());
            break;
          }
        }
      }
    } else if (value.is_array()) {
      // Refused before any field is read. A shorter array is fine and leaves the remaining fields
      // at their defaults.
      if (value.size() > kAddRequestKeys.size()) {
        return "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array";
      }
      for (std::size_t i = 0; i < value.size(); ++i) read_field(r, i, value[i]);
    } else {
      return invalid_type(value, "struct AddRequest");
    }
  } catch (const Failed& f) {
    return f.message;
  }
  return r;
}

}  // namespace velloran::commands
