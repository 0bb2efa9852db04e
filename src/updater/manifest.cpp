/*
 * Turns the manifest text into a Release or a sentence of refusal. verify_manifest runs the steps
 * in a fixed order: read the envelope, decode key and signature, verify the signature over the
 * payload text, and only then parse that payload and check its assets. The JSON readers report bad
 * input by throwing json::ReadError, which verify_manifest catches around each of the two parses.
 */
#include "updater/manifest.h"

#include <array>
#include <bitset>

#include "json/fields.h"
#include "json/text_source.h"
#include "updater/base64.h"
#include "updater/ed25519.h"
#include "url/url.h"

namespace velloran::updater {
namespace {

using json::Kind;
using json::TextSource;

std::string read_text(TextSource& in) {
  if (in.peek() != Kind::String) in.fail_type("a string");
  return in.read_string();
}

struct Envelope {
  std::string payload;
  std::string signature;
};

// Reads the whole text as one object of the given record; ReadError on anything else.
Envelope read_envelope(std::string_view body) {
  TextSource in(body);
  static constexpr std::array<std::string_view, 2> names{"payload", "signature"};
  Envelope e;
  if (in.peek() != Kind::Object) in.fail_type("an object");
  // The callback gets the member's index in names, so the order of that array decides which field
  // is filled.
  const auto seen = json::read_members(in, names, [&](std::size_t i) {
    (i == 0 ? e.payload : e.signature) = read_text(in);
  });
  json::require_fields(in, names, seen, std::bitset<2>("11"));
  in.finish();
  return e;
}

// Only the shape is checked here, two strings in an object; verify_manifest checks what the
// strings hold.
PlatformAsset read_asset(TextSource& in) {
  static constexpr std::array<std::string_view, 2> names{"url", "sha256"};
  PlatformAsset a;
  if (in.peek() != Kind::Object) in.fail_type("an object");
  const auto seen = json::read_members(in, names, [&](std::size_t i) { (i == 0 ? a.url : a.sha256) = read_text(in); });
  json::require_fields(in, names, seen, std::bitset<2>("11"));
  return a;
}

Release read_release(std::string_view text) {
  TextSource in(text);
  static constexpr std::array<std::string_view, 4> names{"version", "notes", "platforms", "pubDate"};
  Release r;
  if (in.peek() != Kind::Object) in.fail_type("an object");
  const auto seen = json::read_members(in, names, [&](std::size_t i) {
    switch (i) {
      case 0: r.version = read_text(in); break;
      case 1: r.notes = read_text(in); break;
      case 2: {
        if (in.peek() != Kind::Object) in.fail_type("an object");
        std::string key;
        // Platform keys are open-ended, so this object is walked key by key instead of through a
        // fixed table of names.
        in.begin_object();
        // A platform named twice keeps its last entry; each entry must still be readable.
        while (in.next_key(key)) r.platforms[key] = read_asset(in);
        break;
      }
      case 3:
        // An explicit null ends up the same as an absent pubDate: no value.
        if (in.consume_null()) r.pubDate.reset();
        else r.pubDate = read_text(in);
        break;
    }
  });
  // The rightmost character of a bitset text is bit 0, so "0111" requires version, notes and
  // platforms and leaves pubDate, index 3, optional. Reordering names means changing this mask
  // too.
  json::require_fields(in, names, seen, std::bitset<4>("0111"));
  in.finish();
  return r;
}

// Both letter cases pass, which fits install_update comparing the digests without regard to case.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool on_update_domain(std::string_view host, std::string_view domain) {
  // Without this test an empty domain would match an empty host and any longer host that ends in a
  // dot.
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  // The dot before the suffix keeps lookalikes out. For domain "b.c", host "a.b.c" has '.' at
  // index 5 - 3 - 1 = 1 and passes, while "xxb.c" has 'x' there and fails. The comparison is byte
  // for byte.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

VerifiedRelease verify_manifest(std::string_view body, std::string_view domain, std::string_view key_base64) {
  Envelope envelope;
  try {
    envelope = read_envelope(body);
  } catch (const json::ReadError&) {
    return std::string("Update manifest is malformed");
  }

  const auto key = decode_base64(key_base64);
  if (!key) return std::string("bad key");
  if (key->size() != 32) return std::string("bad key length");
  if (!is_ed25519_point(*key)) return std::string("bad key");

  // Only white space around the signature is dropped, such as a trailing line break.
  const auto signature = decode_base64(trim_space(envelope.signature));
  if (!signature) return std::string("bad signature");
  if (signature->size() != 64) return std::string("bad signature length");
  // The signed message is the payload exactly as decoded from its JSON string.
  if (!verify_ed25519(*key, *signature, envelope.payload)) return std::string("Update signature is INVALID - refusing it");

  Release release;
  try {
    release = read_release(envelope.payload);
  } catch (const json::ReadError&) {
    return std::string("Update payload is malformed");
  }
  // The entries of all platforms are checked, so one bad entry refuses the whole manifest even if
  // it is for another platform. An empty platform list passes.
  for (const auto& [platform, asset] : release.platforms) {
    const auto url = Url::parse(asset.url);
    if (!url) return std::string("bad asset url");
    if (url->scheme() != "https" || !on_update_domain(url->hostname(), domain))
      return "Update asset is not hosted on https://" + std::string(domain);
    if (!is_hex64(asset.sha256)) return std::string("Update asset hash is malformed");
  }
  return release;
}

}  // namespace velloran::updater
