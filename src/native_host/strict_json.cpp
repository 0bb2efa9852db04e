/*
 * Feeds the library's parser events into its own DOM builder while a parallel stack of key sets
 * tracks each open container. An event that returns false ends the parse, and parse_strict_json
 * turns that, or an exception, into an empty result. three_members then picks members out of a
 * value by pointer, without copying, so the value must outlive what it returns.
 */
#include "native_host/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace velloran {
namespace {

using Json = nlohmann::json;

// Builds the value through the library's own DOM builder and refuses repeated keys on the way.
class NoRepeats final : public nlohmann::json_sax<Json> {
 public:
  explicit NoRepeats(Json& out) : dom(out, false) {}

  bool null() override { return dom.null(); }
  bool boolean(bool v) override { return dom.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return dom.number_float(v, s); }
  bool string(string_t& v) override { return dom.string(v); }
  bool binary(binary_t& v) override { return dom.binary(v); }
  bool start_object(std::size_t n) override {
    // The stack's size is the current depth: with 512 containers open, the next one is refused
    // before anything is built for it.
    if (keys.size() >= kMaxJsonDepth) return false;
    keys.emplace_back();
    return dom.start_object(n);
  }
  bool key(string_t& k) override {
    // Only the innermost object's set is consulted: {"a":1,"a":2} stops at the second key, while
    // {"a":{"a":1}} passes.
    if (!keys.back().insert(k).second) return false;
    return dom.key(k);
  }
  bool end_object() override {
    keys.pop_back();
    return dom.end_object();
  }
  bool start_array(std::size_t n) override {
    if (keys.size() >= kMaxJsonDepth) return false;
    keys.emplace_back();
    return dom.start_array(n);
  }
  bool end_array() override {
    keys.pop_back();
    return dom.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom;
  std::vector<std::set<std::string>> keys;  // per open container (arrays keep an empty set)
};

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  Json value;
  NoRepeats handler(value);
  bool ok = false;
  try {
    // The last argument makes trailing text an error, so "1 2" gives nothing rather than 1.
    ok = Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return value;
}

std::optional<std::array<const nlohmann::json*, 3>> three_members(const nlohmann::json& value,
                                                                  const std::array<std::string_view, 3>& keys) {
  std::array<const nlohmann::json*, 3> found{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (it.key() == keys[i]) found[i] = &*it;
      }
    }
  } else if (value.is_array() && value.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) found[i] = &value[i];
  }
  for (const auto* member : found) {
    // Only an absent member leaves its pointer null; one whose value is JSON null counts as found.
    if (member == nullptr) return std::nullopt;
  }
  return found;
}

}  // namespace velloran
