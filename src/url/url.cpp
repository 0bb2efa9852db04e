/*
 * Turns text into a Url by running a state machine over its code points, optionally against a base
 * Url, and writes the parts back out as strings. The input is decoded and trimmed first; then
 * run() feeds it to step(), which fills the result and picks the next state. Text gathers in a
 * shared buffer until a delimiter ends the component, and a state that has read too far moves the
 * pointer back for its successor. Components are stored already escaped and normalised, so the
 * accessors only join them.
 */
#include "url/url.h"

#include <algorithm>

#include "url/percent_encoding.h"
#include "url/utf8.h"

namespace velloran {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};

// Being in this table is what makes a scheme special. The port state drops a port equal to the
// default, and -1 can't equal any parsed port.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

void append_encoded(std::string& out, char32_t c, url::EncodeSet set) {
  char buffer[4];
  int n = url::encode_utf8(c, buffer);
  url::percent_encode_append(out, std::string_view(buffer, static_cast<std::size_t>(n)), set);
}

// Decodes UTF-8 (U+FFFD for ill-formed bytes), drops leading and trailing C0 controls and
// spaces, and removes every tab and newline: pasted URLs often carry them.
std::u32string preprocess(std::string_view input) {
  std::u32string out = url::utf8_to_code_points(input);
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && out[begin] <= 0x20) ++begin;
  while (end > begin && out[end - 1] <= 0x20) --end;
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t k = begin; k < end; ++k) {
    if (out[k] != '\t' && out[k] != '\n' && out[k] != '\r') cleaned += out[k];
  }
  return cleaned;
}

// '|' is accepted as another spelling of ':'; the path state rewrites it when it stores the first
// segment of a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Only the first argument is folded, so the second must be lower case already.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return true;
}

// Escaped dots count as dots because the path state leaves '%' as written, so "%2E" arrives here
// undecoded.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Skips UTF-8 continuation bytes (10xxxxxx), so U+00E9, two bytes long, counts once. The authority
// state needs this to turn the buffer's length into steps for the pointer, which counts code
// points.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// The parsing state machine; one instance parses one input.
class UrlParser {
 public:
  UrlParser(std::u32string input, const Url* base) : in(std::move(input)), base(base) {}

  std::optional<Url> run() {
    // The pointer reaches in.size() to deliver kEof, which closes the last component. With empty
    // input, stepping back wraps the pointer, so the end test below is not met and the next state
    // gets kEof as well.
    for (pointer = 0;; ++pointer) {
      if (!step(at(pointer))) return std::nullopt;
      // A state may step back from the end to have the last code point read again.
      if (pointer == in.size()) break;
    }
    return std::move(url);
  }

 private:
  std::u32string in;
  const Url* base;
  Url url;
  State state = State::scheme_start;
  std::size_t pointer = 0;
  // Text of the component being read. A state leaves it empty for the next one, except file_host,
  // which hands a drive letter on to path.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  // Once set, later colons belong to the password, even across a second '@'.
  bool password_token_seen = false;
  std::uint32_t port_value = 0;
  // Tells "h:", where no port is given, from "h:0".
  bool port_digits_seen = false;

  char32_t at(std::size_t i) const { return i < in.size() ? in[i] : kEof; }
  // Steps back one code point, so that the loop's increment reprocesses the current one.
  // Wrapping below zero is intended: the increment brings the pointer back to 0.
  void back(std::size_t n = 1) { pointer -= n; }
  bool remaining_starts_with(char32_t c) const { return at(pointer + 1) == c; }
  bool special() const { return url.is_special(); }

  // A drive letter must be followed by the end or a delimiter: "C:/x" and "C|" match, "C:x" does
  // not.
  bool starts_with_windows_drive_letter(std::size_t from) const {
    if (from + 2 > in.size()) return false;
    if (!is_ascii_alpha(in[from]) || (in[from + 1] != ':' && in[from + 1] != '|')) return false;
    if (from + 2 == in.size()) return true;
    char32_t third = in[from + 2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
  }

  void shorten_path() {
    if (url.scheme_name == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
      return;
    }
    if (!url.path.empty()) url.path.pop_back();
  }

  void copy_authority_from_base() {
    url.user = base->user;
    url.pass = base->pass;
    url.host_value = base->host_value;
    url.port_number = base->port_number;
  }

  // Special schemes get a domain or IP address, others an IPv6 address or an opaque host. The
  // buffer is cleared only on success; a failure ends the whole parse.
  bool set_host_from_buffer() {
    auto host = url::parse_host(buffer, !special());
    if (!host) return false;
    url.host_value = std::move(*host);
    buffer.clear();
    return true;
  }

  // Handles one code point, or kEof, in the current state. False rejects the whole input; true
  // lets the loop advance, so a state that wants c read again by its successor calls back() first.
  bool step(char32_t c) {
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += static_cast<char>(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          back();
        }
        return true;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += static_cast<char>(ascii_lower(c));
          return true;
        }
        if (c == ':') {
          // The scheme must be stored before special() is asked below. clear() gives the
          // moved-from buffer a known value.
          url.scheme_name = std::move(buffer);
          buffer.clear();
          // A special scheme equal to the base's may still be relative: "http:x" against an http
          // base resolves like "x", while without a base x is the host.
          if (url.scheme_name == "file") {
            state = State::file;
          } else if (special() && base != nullptr && base->scheme_name == url.scheme_name) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path = true;
            // The opaque_path state appends to path[0], so that element has to exist first.
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
          return true;
        }
        // Not a scheme after all: start over, reading the input as relative.
        buffer.clear();
        state = State::no_scheme;
        pointer = static_cast<std::size_t>(-1);
        return true;

      case State::no_scheme:
        // Without a base nothing relative can be resolved, and a base with an opaque path accepts
        // only a fragment.
        if (base == nullptr || (base->opaque_path && c != '#')) return false;
        if (base->opaque_path && c == '#') {
          url.scheme_name = base->scheme_name;
          url.opaque_path = true;
          url.path = base->path;
          url.query_text = base->query_text;
          url.fragment_text = std::string();
          state = State::fragment;
        } else if (base->scheme_name != "file") {
          state = State::relative;
          back();
        } else {
          state = State::file;
          back();
        }
        return true;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          back();
        }
        return true;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          back();
        }
        return true;

      case State::relative:
        // Set first because special() on the next line depends on it.
        url.scheme_name = base->scheme_name;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
          return true;
        }
        // An empty reference keeps all of this, giving the base without its fragment; the branches
        // below replace what the input supplies.
        copy_authority_from_base();
        url.path = base->path;
        url.query_text = base->query_text;
        if (c == '?') {
          url.query_text = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_text = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          url.query_text.reset();
          // The base's last segment gives way to the new one: "c" against "/a/b" gives "/a/c".
          shorten_path();
          state = State::path;
          back();
        }
        return true;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          back();
        }
        return true;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer;
        } else {
          back();
        }
        state = State::special_authority_ignore_slashes;
        return true;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          back();
        }
        return true;

      case State::authority:
        if (c == '@') {
          // An '@' before the last one is part of the credentials: "a@b@h" gives the user "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // The buffer holds UTF-8; only ':' matters, and it is ASCII.
          for (char b : buffer) {
            // The first ':' is dropped as the separator and later ones are escaped: "u:p:q@h"
            // gives the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            url::percent_encode_append(password_token_seen ? url.pass : url.user,
                                       std::string_view(&b, 1), url::EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          back(code_point_count(buffer) + 1);
          buffer.clear();
          state = State::host;
        } else {
          url::append_utf8(buffer, c);
        }
        return true;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          if (!set_host_from_buffer()) return false;
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          back();
          if (special() && buffer.empty()) return false;
          if (!set_host_from_buffer()) return false;
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          url::append_utf8(buffer, c);
        }
        return true;

      case State::port:
        if (is_ascii_digit(c)) {
          // Only the value counts, so any number of leading zeros is fine; the clamp keeps
          // long digit runs from overflowing while still failing them below.
          port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 70000);
          port_digits_seen = true;
          return true;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (port_digits_seen) {
            if (port_value > 65535) return false;
            const auto* scheme = find_special(url.scheme_name);
            if (scheme != nullptr && scheme->default_port == static_cast<int>(port_value)) {
              url.port_number.reset();
            } else {
              url.port_number = static_cast<std::uint16_t>(port_value);
            }
          }
          state = State::path_start;
          back();
          return true;
        }
        return false;

      case State::file:
        url.scheme_name = "file";
        url.host_value = url::Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme_name == "file") {
          url.host_value = base->host_value;
          url.path = base->path;
          url.query_text = base->query_text;
          if (c == '?') {
            url.query_text = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_text = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_text.reset();
            if (!starts_with_windows_drive_letter(pointer)) {
              shorten_path();
            } else {
              url.path.clear();
            }
            state = State::path;
            back();
          }
        } else {
          state = State::path;
          back();
        }
        return true;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme_name == "file") {
            url.host_value = base->host_value;
            if (!starts_with_windows_drive_letter(pointer) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          back();
        }
        return true;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/..." names a drive, not a host; the buffer becomes the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_value = url::Host{};
            state = State::path_start;
          } else {
            if (!set_host_from_buffer()) return false;
            // The parsed domain is already lower case, so "LOCALHOST" becomes the empty host as
            // well.
            if (url.host_value->text == "localhost") url.host_value = url::Host{};
            state = State::path_start;
          }
        } else {
          url::append_utf8(buffer, c);
        }
        return true;

      case State::path_start:
        if (special()) {
          state = State::path;
          // A leading slash is consumed here; reading it in the path state would add an empty
          // segment.
          if (c != '/' && c != '\\') back();
        } else if (c == '?') {
          url.query_text = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_text = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') back();
        }
        return true;

      case State::path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A dot segment at the end leaves an empty segment so that the trailing slash stays:
          // "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c". A "." followed by a slash adds
          // nothing.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment can be a drive, so "C|" turns into "C:" there and stays as
            // written elsewhere.
            if (url.scheme_name == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_text = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_text = std::string();
            state = State::fragment;
          }
        } else {
          // '%' is not in the path set, so escapes in the input are kept and not escaped twice.
          append_encoded(buffer, c, url::EncodeSet::path);
        }
        return true;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query_text = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_text = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost by trimming when the
          // URL is read again, so it is escaped there.
          char32_t next = at(pointer + 1);
          // Only the last space of a run is escaped: "a  ?q" becomes "a %20?q".
          url.path[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.path[0], c, url::EncodeSet::c0_control);
        }
        return true;

      case State::query:
        if (c == '#' || c == kEof) {
          // The states that lead here set query_text to an empty string first, so it can be
          // dereferenced. The text is escaped in one go, with ' added for special schemes.
          url::percent_encode_append(
              *url.query_text, buffer,
              special() ? url::EncodeSet::special_query : url::EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment_text = std::string();
            state = State::fragment;
          }
        } else {
          url::append_utf8(buffer, c);
        }
        return true;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment_text, c, url::EncodeSet::fragment);
        return true;
    }
    return false;
  }

};

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(preprocess(input), base).run();
}

bool Url::is_special() const { return find_special(scheme_name) != nullptr; }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_number) return port_number;
  const auto* scheme = find_special(scheme_name);
  if (scheme != nullptr && scheme->default_port >= 0) {
    return static_cast<std::uint16_t>(scheme->default_port);
  }
  return std::nullopt;
}

// Parts are stored escaped, so they are only joined. An empty query or fragment still writes its
// '?' or '#', unlike in search() and hash().
std::string Url::href() const {
  std::string out = scheme_name + ":";
  if (host_value) {
    out += "//";
    if (!user.empty() || !pass.empty()) {
      out += user;
      if (!pass.empty()) out += ":" + pass;
      out += '@';
    }
    out += host();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_text) out += "?" + *query_text;
  if (fragment_text) out += "#" + *fragment_text;
  return out;
}

std::string Url::origin() const {
  if (scheme_name == "blob") {
    // A blob URL made by a page carries that page's origin inside it.
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_name == "http" || inner->scheme_name == "https")) {
      return inner->origin();
    }
    return "null";
  }
  // File and non-special URLs give the text "null", so two equal results do not by themselves mean
  // a shared origin.
  if (scheme_name == "file" || !is_special()) return "null";
  std::string out = scheme_name + "://" + hostname();
  if (port_number) out += ":" + std::to_string(*port_number);
  return out;
}

std::string Url::protocol() const { return scheme_name + ":"; }

// IPv6 text carries its brackets, so the added port can't be mistaken for a piece of the address.
std::string Url::host() const {
  if (!host_value) return "";
  if (!port_number) return host_value->text;
  return host_value->text + ":" + std::to_string(*port_number);
}

std::string Url::hostname() const { return host_value ? host_value->text : ""; }

std::string Url::port() const { return port_number ? std::to_string(*port_number) : ""; }

// Each segment brings its own slash: one empty segment gives "/", no segments give "". An opaque
// path is returned as it is, with no slash added.
std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? "" : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return (query_text && !query_text->empty()) ? "?" + *query_text : "";
}

std::string Url::hash() const {
  return (fragment_text && !fragment_text->empty()) ? "#" + *fragment_text : "";
}

}  // namespace velloran
