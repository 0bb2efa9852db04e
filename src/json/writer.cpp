/*
 * Builds JSON text by appending to the caller's string. Each value, key and opening bracket first
 * goes through before_value, which writes the comma and line break it needs; counts_ has one entry
 * per open container, and after_key_ marks a value that belongs to a key just written. Calls must
 * nest properly: a key before each object member's value, and a close for each open.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/utf8.h"

namespace velloran::json {

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form; the layout is
  // ours: plain decimals for everyday magnitudes, exponent form only for very large or small.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent text has a sign and at least two digits, such as "+03" or "-07"; atoi accepts
  // both the plus and the leading zero.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent < 17) {
    // The digits end at or before the units place: 1500 has digits "15" and exponent 3, so two
    // zeros are added, giving "1500.0".
    if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 123.25 has digits "12325" and exponent 2, so three go
      // before it.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent < 0 && exponent >= -5) {
    out += "0.";
    // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // 1e17 gives "1e17" and 0.00000015 gives "1.5e-7".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // run is the start of the bytes not yet copied. Plain text is only passed over, then appended in
  // one piece when an escape, a replacement or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Only well-formed UTF-8 goes out as it is: a reader (ours included) refuses the rest.
      std::size_t bad = 1;
      const std::size_t len = utf8_sequence(text, i, &bad);
      if (len != 0) {
        // One less than the length, because the loop's ++i adds the last byte.
        i += len - 1;
        continue;
      }
      out.append(text, run, i - run);
      out += "\xEF\xBF\xBD";
      i += bad - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run);
  out += '"';
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    // key() has already counted this member and written its comma, so the value follows directly;
    // the flag is cleared for the next member.
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The count is compared before it goes up, so the first member gets no comma.
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) newline_indent(counts_.size());
}

void Writer::open(char c) {
  before_value();
  out_ += c;
  counts_.push_back(0);
}

void Writer::close(char c) {
  // Read before the pop discards it. The shorter stack then gives the closing bracket the indent
  // of the line that opened it, while an empty container stays on one line.
  const bool had_members = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && had_members) newline_indent(counts_.size());
  out_ += c;
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  // Set after before_value, which would otherwise take this key for the value of an earlier one.
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  // The longest 64-bit value has 20 characters, so to_chars cannot run out of room.
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), res.ptr);
}

void Writer::i64(std::int64_t value) {
  before_value();
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), res.ptr);
}

void Writer::f64(double value) {
  before_value();
  append_double(out_, value);
}

void Writer::optional_string(const std::optional<std::string>& value) {
  if (value) {
    string(*value);
  } else {
    null();
  }
}

void Writer::optional_u64(const std::optional<std::uint64_t>& value) {
  if (value) {
    u64(*value);
  } else {
    null();
  }
}

void Writer::optional_i64(const std::optional<std::int64_t>& value) {
  if (value) {
    i64(*value);
  } else {
    null();
  }
}

}  // namespace velloran::json
