/*
 * Pulls values out of JSON text one at a time by moving a single cursor, pos_, forward, without
 * building a tree. A caller peeks at the kind, then reads or skips the value; for a container it
 * calls begin_object or begin_array, then next_key or next_element until that returns false,
 * consuming one value after each true. The stack first_ holds a flag per container opened this
 * way, so that a comma is demanded only between members. Syntax errors are thrown as ReadError,
 * and finish checks that only whitespace follows the root value.
 */
#include "json/text_source.h"

#include "json/utf8.h"
#include "url/percent_encoding.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velloran::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Packs the code point into one to four bytes: the lead byte marks the length and each later byte
// carries six bits. U+00E9 takes the second branch and gives C3 A9. Surrogates must be combined or
// refused by the caller, since they are not checked here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Line and column are counted from the start of the text only when an error is raised, so normal
// reading keeps no position but the byte offset. An offset past the end is clamped to it.
void TextSource::fail_at(std::size_t pos, std::string message) const {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = pos < text_.size() ? pos : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;  // count characters, not the continuation bytes of one
    }
  }
  throw ReadError(Error{std::move(message), line, column});
}

void TextSource::fail_type(std::string_view expected) {
  // peek also skips whitespace and throws its own error when no value starts here, so the type
  // message is used only for a recognisable value.
  const Kind kind = peek();
  fail("invalid type: " + std::string(kind_name(kind)) + ", expected " + std::string(expected));
}

void TextSource::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Leaves the value unread and judges it by its first character alone: "tru" counts as a Bool here
// and fails later in expect_literal.
Kind TextSource::peek() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a value");
  switch (cur()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    case '-': return Kind::Number;
    default:
      if (is_digit(cur())) return Kind::Number;
      fail("expected value");
  }
}

void TextSource::expect_literal(std::string_view word) {
  // substr shortens at the end of the text, so a cut-off word such as "nul" compares unequal
  // instead of reading past the end.
  if (text_.substr(pos_, word.size()) != word) fail("expected ident");
  pos_ += word.size();
}

// On false the value is still in place, so the caller can go on to read it as another kind.
bool TextSource::consume_null() {
  if (peek() != Kind::Null) return false;
  expect_literal("null");
  return true;
}

void TextSource::begin_object() {
  if (peek() != Kind::Object) fail_type("an object");
  ++pos_;
  first_.push_back(true);
}

// The value of the previous key must have been consumed, because the next thing expected is a
// comma or the closing brace. On true the cursor stands just after the colon; on false the
// object's flag has been popped and the enclosing container is current again.
bool TextSource::next_key(std::string& key) {
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (cur() == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // The first member has no comma before it. Later ones need one, and a brace right after that
  // comma is refused, so {"a":1,} fails.
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (cur() != ',') fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (cur() == '}') fail("trailing comma");
  }
  if (cur() != '"') fail("key must be a string");
  key.clear();
  parse_string(&key);
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (cur() != ':') fail("expected `:`");
  ++pos_;
  return true;
}

void TextSource::begin_array() {
  if (peek() != Kind::Array) fail_type("an array");
  ++pos_;
  first_.push_back(true);
}

// Only moves to the next element and does not read it: after true the caller must consume exactly
// one value. The comma rules are those of next_key.
bool TextSource::next_element() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a list");
  if (cur() == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (cur() != ',') fail("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (at_end()) fail("EOF while parsing a list");
  if (cur() == ']') fail("trailing comma");
  return true;
}

// Expects the cursor on the opening quote and leaves it after the closing one. A null out means
// the string is skipped: escapes and control characters are still checked, but nothing is stored.
void TextSource::parse_string(std::string* out) {
  ++pos_;  // opening quote
  for (;;) {
    // Plain characters are copied as one slice up to the next quote, backslash or control
    // character. Those are all ASCII, so a slice cannot end inside a valid multibyte sequence.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0 && out) fail("invalid UTF-8 in string");
      // A string that is only skipped is not kept, so its bytes need not be valid UTF-8.
      pos_ += len == 0 ? 1 : len;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (at_end()) fail("EOF while parsing a string");
    const char c = cur();
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    // The position of the backslash is kept because the cursor has moved on by the time a bad
    // escape or surrogate is found.
    const std::size_t escape_at = pos_;
    ++pos_;
    if (at_end()) fail("EOF while parsing a string");
    const char e = cur();
    ++pos_;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: fail_at(escape_at, "invalid escape");
    }
    if (e != 'u') {
      if (out) *out += plain;
      continue;
    }
    const auto read_hex4 = [&]() -> std::uint32_t {
      // The length is checked before any digit is read, so the four lookups below stay inside the
      // text.
      if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = url::hex_value(text_[pos_ + k]);
        if (h < 0) fail("invalid escape");
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      pos_ += 4;
      return v;
    };
    std::uint32_t cp = read_hex4();
    // A low surrogate is valid only as the second half of a pair, which the next branch consumes,
    // so meeting one here is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(escape_at, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail_at(escape_at, "lone leading surrogate in hex escape");
      pos_ += 2;
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_at(escape_at, "lone leading surrogate in hex escape");
      // Each half supplies ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

std::string TextSource::read_string() {
  if (peek() != Kind::String) fail_type("a string");
  std::string out;
  parse_string(&out);
  return out;
}

bool TextSource::read_bool() {
  if (peek() != Kind::Bool) fail_type("a boolean");
  if (cur() == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

// Checks the JSON number grammar and records the token's bounds without converting it, so each
// reader can apply its own range. A fraction or exponent clears the integer flag, even for 1.0 or
// 1e2.
TextSource::NumberToken TextSource::scan_number() {
  NumberToken t{pos_, pos_, false, true};
  if (cur() == '-') {
    t.negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(cur())) fail("invalid number");
  // A leading zero ends the integer part. In "01" the token is just "0", and the 1 is left for the
  // next call to refuse.
  if (cur() == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && cur() == '.') {
    t.integer = false;
    ++pos_;
    if (at_end() || !is_digit(cur())) fail("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    t.integer = false;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end() || !is_digit(cur())) fail("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  t.end = pos_;
  return t;
}

bool TextSource::integer_magnitude(const NumberToken& t, std::uint64_t& out) const {
  // The sign is stepped over because from_chars takes no minus for an unsigned type. The result is
  // false when the digits overflow 64 bits or, as with "1.5", do not fill the token.
  const char* first = text_.data() + t.start + (t.negative ? 1 : 0);
  const char* last = text_.data() + t.end;
  const auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

std::uint64_t TextSource::read_unsigned(std::uint64_t max, std::string_view type) {
  if (peek() != Kind::Number) fail_type(type);
  const NumberToken t = scan_number();
  const std::string token(text_.substr(t.start, t.end - t.start));
  if (!t.integer) fail_at(t.start, "invalid type: floating point `" + token + "`, expected " + std::string(type));
  std::uint64_t magnitude = 0;
  const bool fits = integer_magnitude(t, magnitude);
  // "-0" is a floating-point zero, as a parsed value holds it, never an unsigned integer.
  if (t.negative && fits && magnitude == 0) {
    fail_at(t.start, "invalid type: floating point `" + token + "`, expected " + std::string(type));
  }
  // Negative numbers are refused whatever their size, including those whose magnitude did not fit.
  if (t.negative) {
    fail_at(t.start, "invalid value: integer `" + token + "`, expected " + std::string(type));
  }
  if (!fits || magnitude > max) {
    fail_at(t.start, "invalid value: integer `" + token + "`, expected " + std::string(type));
  }
  return magnitude;
}

std::int64_t TextSource::read_i64() {
  if (peek() != Kind::Number) fail_type("i64");
  const NumberToken t = scan_number();
  const std::string token(text_.substr(t.start, t.end - t.start));
  if (!t.integer) fail_at(t.start, "invalid type: floating point `" + token + "`, expected i64");
  std::uint64_t magnitude = 0;
  const bool fits = integer_magnitude(t, magnitude);
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  // Unlike read_unsigned, this reader takes "-0" as 0.
  if (!fits || magnitude > kMaxPositive + (t.negative ? 1 : 0)) {
    fail_at(t.start, "invalid value: integer `" + token + "`, expected i64");
  }
  if (!t.negative) return static_cast<std::int64_t>(magnitude);
  // The smallest value is returned directly, since its magnitude does not fit in a positive
  // int64_t that could then be negated.
  return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

double TextSource::read_double() {
  if (peek() != Kind::Number) fail_type("f64");
  const NumberToken t = scan_number();
  double value = 0;
  const char* first = text_.data() + t.start;
  const char* last = text_.data() + t.end;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars reports this code for both 1e400 and 1e-400 without giving a value, so strtod,
  // which needs a terminated copy, tells them apart: infinity for the first, zero for the second.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (or a subnormal); only overflow is an error.
    const std::string token(first, last);
    errno = 0;
    value = std::strtod(token.c_str(), nullptr);
    if (std::isinf(value)) fail_at(t.start, "number out of range");
  } else if (ec != std::errc() || ptr != last) {
    fail_at(t.start, "invalid number");
  }
  return value;
}

void TextSource::skip_scalar(Kind kind) {
  switch (kind) {
    case Kind::String: parse_string(nullptr); break;
    case Kind::Number: (void)scan_number(); break;
    case Kind::Bool: (void)read_bool(); break;
    case Kind::Null: expect_literal("null"); break;
    default: break;
  }
}

// Checks the syntax of what it skips but not repeated keys. The open stack holds the closing
// character awaited by each container, and first_ is left untouched. For [1,{"a":2}] it grows to
// "]" and then "]}", and the value ends when both are popped.
void TextSource::skip_value() {
  // An explicit stack of open containers instead of recursion: a skipped value may nest
  // arbitrarily deep without exhausting the call stack.
  std::vector<char> open;
  const auto read_key = [&] {
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (cur() != '"') fail("key must be a string");
    parse_string(nullptr);
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (cur() != ':') fail("expected `:`");
    ++pos_;
  };
  for (;;) {
    // Expecting a value.
    const Kind kind = peek();
    if (kind == Kind::Object || kind == Kind::Array) {
      const char closer = kind == Kind::Object ? '}' : ']';
      ++pos_;
      skip_ws();
      if (at_end()) fail(kind == Kind::Object ? "EOF while parsing an object" : "EOF while parsing a list");
      // An empty container is a complete value at once, so it is never pushed and falls through to
      // the code that follows a value.
      if (cur() == closer) {
        ++pos_;
      } else {
        open.push_back(closer);
        if (kind == Kind::Object) read_key();
        continue;
      }
    } else {
      skip_scalar(kind);
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      if (open.empty()) return;
      skip_ws();
      if (at_end()) fail(open.back() == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
      const char c = cur();
      if (c == open.back()) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') fail(open.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Text that ends right after the comma is not reported here; read_key or the next peek
      // raises the error.
      if (!at_end() && cur() == open.back()) fail("trailing comma");
      if (open.back() == '}') read_key();
      break;
    }
  }
}

// Must be called after the root value has been read, otherwise text such as "1 2" would pass with
// its second value unnoticed.
void TextSource::finish() {
  skip_ws();
  if (!at_end()) fail("trailing characters");
}

}  // namespace velloran::json
