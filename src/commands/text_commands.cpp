// Clipboard and text commands: the clipboard's text, putting text on it, links found in text,
// and batch patterns; every text is capped by characters so no huge paste travels whole.
#include "batch/expand_batch.h"
#include "batch/find_links.h"
#include "commands/bodies.h"
#include "strings/text_cut.h"
#include "json/writer.h"

namespace velloran::commands {
namespace {

constexpr std::size_t kReadChars = 2'000'000;
constexpr std::size_t kWriteChars = 100'000;


std::string text_list(const std::vector<std::string>& items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return out;
}

std::string text_value(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

Outcome expand_batch(Context& c) {
  const std::string pattern = c.args().text("pattern");
  auto expanded = velloran::expand_batch(pattern);
  if (auto* error = std::get_if<std::string>(&expanded)) return Outcome::failure(*error);
  return Outcome::value(text_list(std::get<std::vector<std::string>>(expanded)));
}

Outcome extract_links(Context& c) {
  const std::string text = c.args().text("text");
  return Outcome::value(text_list(find_links(first_chars(text, kReadChars))));
}

Outcome clipboard_read(Context& c) {
  const auto text = c.desktop().clipboard_text();
  return Outcome::value(text_value(first_chars(text.value_or(""), kReadChars)));
}

Outcome clipboard_write(Context& c) {
  const std::string text = c.args().text("text");
  if (auto error = c.desktop().set_clipboard_text(std::string(first_chars(text, kWriteChars)))) {
    return Outcome::failure(*error);
  }
  return Outcome::null();
}

}  // namespace velloran::commands
