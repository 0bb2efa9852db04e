/*
 * Turns labelled bytes into UTF-8. The label picks an encoding, a byte order mark may override it,
 * and the bytes then go to one of two single-byte decoders or to ICU. The ICU path converts to
 * UTF-16 a chunk at a time, with a callback that puts U+FFFD where a sequence cannot be converted,
 * and joins surrogate pairs that fall across two chunks. Every path ends in the same UTF-8 writer.
 */
#include "text/decode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <cstdint>
#include <memory>

#include "text/encoding_labels.h"

namespace velloran::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes one to four bytes by the size of `c`, without testing for surrogates or values above
// 0x10FFFF, so callers must pass real characters. U+20AC takes the three-byte branch: 0xE0 | 0x2,
// 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The upper half of ISO-8859-16, which ICU does not ship.
constexpr std::array<std::uint16_t, 96> kIso8859_16 = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7,
    0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

std::string decode_iso8859_16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // The cast matters where char is signed: a byte such as 0xA4 would otherwise be negative. Here
    // it takes entry 4 of the table, U+20AC, while bytes below 0xA0 are their own code points.
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso8859_16[b - 0xA0]});
  }
  return out;
}

// Bytes above 0x7F stand for private-use code points, so that binary survives a round trip.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    // Byte 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    append_utf8(out, b < 0x80 ? char32_t{b} : static_cast<char32_t>(0xF780 + b - 0x80));
  }
  return out;
}

// Which ICU converter decodes each encoding. Several encodings are read by a superset,
// as browsers do (GBK by gb18030, EUC-KR by windows-949, Shift_JIS by windows-31j).
std::string_view icu_converter(std::string_view encoding) {
  // The two names differ in the direction of the text, not in the bytes. A name not listed here
  // goes to ICU as it stands.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  if (encoding == "GBK") return "gb18030";
  if (encoding == "Big5") return "Big5-HKSCS";
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "EUC-KR") return "windows-949";
  return encoding;
}

struct CallbackContext {
  // The Windows code pages pass their unassigned bytes 0x80-0x9F through as C1 controls.
  bool c1_passthrough = false;
};

// ICU calls this for each sequence it cannot convert, with the error already in `status`. Clearing
// that error lets the conversion go on after the replacement; left set, it would end the whole
// decode.
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args,
                         const char* code_units, int32_t length, UConverterCallbackReason reason,
                         UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
  const auto* ctx = static_cast<const CallbackContext*>(context);
  UChar out = static_cast<UChar>(kReplacement);
  // A lone unassigned 0x81 comes out as U+0081. The length test keeps multi-byte sequences, and
  // the reason test ill-formed ones, on U+FFFD.
  if (ctx->c1_passthrough && reason == UCNV_UNASSIGNED && length == 1) {
    auto b = static_cast<unsigned char>(code_units[0]);
    if (b >= 0x80 && b <= 0x9F) out = b;
  }
  *status = U_ZERO_ERROR;
  // Passes `status` on, so that a full chunk is reported as an overflow to the loop in
  // decode_with_icu.
  ucnv_cbToUWriteUChars(args, &out, 1, 0, status);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Appends UTF-16 as UTF-8, carrying a high surrogate that ends one chunk into the next.
void append_utf16(std::string& out, const UChar* text, std::size_t length, char16_t& pending) {
  for (std::size_t i = 0; i < length; ++i) {
    char16_t u = text[i];
    if (pending != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((char32_t{pending} - 0xD800) << 10) + (u - 0xDC00));
        pending = 0;
        continue;
      }
      // The high surrogate had no partner. It becomes U+FFFD, and the present unit is then handled
      // below in its own right.
      append_utf8(out, kReplacement);
      pending = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      pending = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
}

std::optional<std::string> decode_with_icu(std::string_view bytes, std::string_view encoding) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(
      ucnv_open(std::string(icu_converter(encoding)).c_str(), &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Goes by the encoding's own name, so Shift_JIS and EUC-KR get no C1 pass-through although a
  // windows converter reads them. It ends before the converter, whose closing calls the callback
  // again; the callback must therefore test the reason before it touches its context.
  CallbackContext context{encoding.starts_with("windows-")};
  ucnv_setToUCallBack(converter.get(), to_unicode_callback, &context, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size());
  std::array<UChar, 16384> chunk;
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  char16_t pending = 0;
  // Each round hands ICU the rest of the input, marked as the last there is, so a sequence cut off
  // at the end is reported too. An overflow only means the chunk is full: `source` has moved on,
  // and the next round starts with a fresh chunk and status.
  while (true) {
    UChar* target = chunk.data();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, chunk.data() + chunk.size(), &source, source_end,
                   nullptr, true, &status);
    append_utf16(out, chunk.data(), static_cast<std::size_t>(target - chunk.data()), pending);
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) return std::nullopt;
    break;
  }
  // The input ended on a high surrogate, and no chunk will bring its partner.
  if (pending != 0) append_utf8(out, kReplacement);
  return out;
}

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view label) {
  auto named = encoding_for_label(label);
  // The label is looked up before the byte order mark, so an unknown label fails even for bytes
  // that carry a mark.
  if (!named) return std::nullopt;
  std::string_view encoding = *named;

  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  }

  // Tested after the marks, so a mark rescues the text: EF BB BF 41 under such a label gives "A",
  // not U+FFFD.
  if (encoding == "replacement") {
    // Encodings that smuggle markup past filters (ISO-2022-KR, HZ, ...) read as one U+FFFD.
    return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  }
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  if (encoding == "ISO-8859-16") return decode_iso8859_16(bytes);
  return decode_with_icu(bytes, encoding);
}

}  // namespace velloran::text
