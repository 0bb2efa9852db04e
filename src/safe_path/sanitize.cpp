#include "safe_path/sanitize.h"

#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velloran {
namespace {

// Characters that Windows forbids in names, control characters, and the invisible marks that can
// make a name read differently from what it is ("invoice\u202Efdp.exe").
bool replaced_by_underscore(UChar32 c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': case 0x7F:
    case 0x200E: case 0x200F:
      return true;
    default:
      return c < 0x20 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<char, U8_MAX_LENGTH> buffer{};
  int32_t length = 0;
  // `c` is a scalar value: U8_NEXT never yields surrogates and errors became U+FFFD.
  U8_APPEND_UNSAFE(buffer.data(), length, c);
  out.append(buffer.data(), static_cast<std::size_t>(length));
}

// The part after the last separator. "\" counts too: a name made on Windows must never turn
// into a path, here or later on a Windows share.
std::string_view last_component(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Replaces the unwanted characters and folds every run of white space into one blank, dropping
// it at both ends. Invalid UTF-8 becomes U+FFFD so that the name is always valid text.
std::string clean_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      c = 0xFFFD;
    }
    if (replaced_by_underscore(c)) {
      c = '_';
    } else if (u_isUWhiteSpace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string_view trim_dots_and_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(". ");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(". ");
  return text.substr(first, last - first + 1);
}

std::string_view trim_end_dots_and_blanks(std::string_view text) {
  const auto last = text.find_last_not_of(". ");
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

bool is_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  for (char& ch : base) {
    if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
    return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

// Cuts a long name to the limit, keeping a short extension whole.
std::string shorten(const std::string& name) {
  std::string_view stem = name;
  std::string_view extension;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot < 13) {
    stem = std::string_view(name).substr(0, dot);
    extension = std::string_view(name).substr(dot);
  }
  std::size_t keep = std::min(stem.size(), max_file_name_bytes - extension.size());
  // Never cut inside a character: step back over continuation bytes.
  while (keep > 0 && keep < stem.size() && (static_cast<uint8_t>(stem[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::string out(trim_end_dots_and_blanks(stem.substr(0, keep)));
  out.append(extension);
  return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view raw) {
  const std::string cleaned = clean_characters(last_component(raw));
  std::string name(trim_dots_and_blanks(cleaned));
  if (name.empty()) {
    name = fallback_file_name;
  }
  if (is_device_name(name)) {
    name.insert(0, 1, '_');
  }
  if (name.size() <= max_file_name_bytes) {
    return name;
  }
  return shorten(name);
}

std::string sanitize_title(std::string_view title) {
  std::string name(title);
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return sanitize_file_name(name);
}

}  // namespace velloran
