// The signed manifest: envelope, key, signature and payload checks in their order, each refusal
// with its sentence, against manifests signed here with the test key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "signing.h"
#include "updater/ed25519.h"
#include "updater/manifest.h"

namespace velloran::updater {
namespace {

using testing::envelope;
using testing::sign_base64;
using testing::sign_raw;
using testing::signed_manifest;
using testing::test_signing_key_file;

// Default key for verify(). It has to be the public half of the pair in test_signing_key_file(),
// or the cases that expect acceptance would end in kInvalid.
constexpr const char* kKey = "Uik4F7B5dxDtdChFvtfmRwczWQIARhu63yHbGztsnGA=";
constexpr const char* kDomain = "updates.example";
// A well-formed SHA-256 in hex: 64 digits for 32 bytes. Nothing is hashed in these tests, so its
// shape matters and its value does not.
const std::string kHash(64, 'a');
// One sentence covers a changed payload, a signature by another key and a non-canonical S. Text
// that is not Base64 and a wrong signature length have sentences of their own.
const std::string kInvalid = "Update signature is INVALID - refusing it";

// Splices `platforms` in as raw JSON text, so a case can hold repeated keys or a wrong shape that
// a JSON object built in memory could not keep.
std::string release(const std::string& platforms) {
  return R"({"version":"1.0.2","notes":"Fixes","pubDate":null,"platforms":)" + platforms + "}";
}
// Neither argument is escaped, so a quote or backslash in one would break the JSON around it.
std::string asset(const std::string& url, const std::string& hash) {
  return R"({"url":")" + url + R"(","sha256":")" + hash + R"("})";
}
std::string one_platform(const std::string& url, const std::string& hash = std::string(64, 'a')) {
  return release(R"({"linux-x86_64":)" + asset(url, hash) + "}");
}

// Gives `s` as a quoted, escaped JSON string. The envelope carries the payload as a string, not as
// a nested object, so hand-written envelopes need this step.
std::string nlohmann_json_string(const std::string& s) { return nlohmann::json(s).dump(); }

// Flattens the result to one string so that a table can compare acceptance and refusal alike. A
// wrongly accepted manifest then shows up as "(accepted)" beside the sentence that was expected.
std::string error_of(const VerifiedRelease& r) {
  const auto* e = std::get_if<std::string>(&r);
  return e ? *e : std::string("(accepted)");
}

// Runs the whole check with the fixed domain. The key can be replaced, which BrokenBuiltInKey uses
// to fail on the key while the body stays good.
VerifiedRelease verify(const std::string& body, const std::string& key = kKey) {
  return verify_manifest(body, kDomain, key);
}

TEST(Manifest, GoodManifestGivesTheRelease) {
  const auto r = verify(signed_manifest(one_platform("https://updates.example/v/Velloran-1.0.2.deb")));
  ASSERT_TRUE(std::holds_alternative<Release>(r)) << error_of(r);
  const auto& rel = std::get<Release>(r);
  EXPECT_EQ(rel.version, "1.0.2");
  EXPECT_EQ(rel.notes, "Fixes");
  // A JSON null in pubDate reads as no date, the same as leaving the key out, which PayloadTable
  // accepts too.
  EXPECT_FALSE(rel.pubDate);
  ASSERT_EQ(rel.platforms.size(), 1U);
  EXPECT_EQ(rel.platforms.at("linux-x86_64").url, "https://updates.example/v/Velloran-1.0.2.deb");
}

// Each case: the body and the sentence it must be refused with ("" = accepted).
TEST(Manifest, Table) {
  const std::string good = one_platform("https://updates.example/a.deb");
  // Signs the exact bytes of `good`. The cases below reuse this signature with other payloads to
  // show that any change of bytes breaks it.
  const std::string sig = sign_base64(good, test_signing_key_file());
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's key file.
  auto other_key_pem = (std::filesystem::temp_directory_path() / ("other-key-" + std::to_string(::getpid()) + ".pem")).string();
  (void)testing::make_key_pair(other_key_pem);
  // Well-formed and correct for its own key, so the case that uses it can fail only at the
  // signature check. The key file is not needed after this.
  const std::string other_sig = sign_base64(good, other_key_pem);
  std::filesystem::remove(other_key_pem);

  // A payload that differs from `good` only in its spacing.
  const std::string respaced = R"({"version": "1.0.2","notes":"Fixes","pubDate":null,"platforms":{"linux-x86_64":)" +
                               asset("https://updates.example/a.deb", kHash) + "}}";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // A 64-byte signature is 88 Base64 characters ending in "==". The loose padding case cuts those
  // two and adds one "=", which leaves 87 and is refused as bad Base64 before any length check.
  // The 63-byte case is proper Base64, so it gets as far as the length sentence.
  const std::vector<Case> cases = {
      {"good", envelope(good, sig), ""},
      {"signature with white space around it", envelope(good, " \n\t" + sig + "\r\n "), ""},
      {"unknown keys at every level",
       R"({"x":1,"payload":)" + nlohmann_json_string(good) + R"(,"signature":")" + sig + R"(","y":[{}]})", ""},
      {"not JSON", "hello", "Update manifest is malformed"},
      {"not an object", "[1]", "Update manifest is malformed"},
      {"signature a number", R"({"payload":"{}","signature":5})", "Update manifest is malformed"},
      {"payload missing", R"({"signature":")" + sig + R"("})", "Update manifest is malformed"},
      {"something after the object", envelope(good, sig) + " x", "Update manifest is malformed"},
      {"signature key repeated",
       R"({"payload":)" + nlohmann_json_string(good) + R"(,"signature":")" + sig + R"(","signature":")" + sig + R"("})",
       "Update manifest is malformed"},
      {"signature not Base64", envelope(good, "not base64!"), "bad signature"},
      {"signature with loose padding", envelope(good, sig.substr(0, sig.size() - 2) + "="), "bad signature"},
      {"signature of 63 bytes", envelope(good, testing::base64(std::vector<std::uint8_t>(63, 1))), "bad signature length"},
      {"payload re-serialised after signing", envelope(respaced, sig), kInvalid},
      {"payload changed after signing", envelope(one_platform("https://updates.example/b.deb"), sig), kInvalid},
      {"signature by another key", envelope(good, other_sig), kInvalid},
  };
  // An empty `expected` stands for acceptance and is swapped for the marker that error_of returns.
  for (const auto& c : cases) EXPECT_EQ(c.expected.empty() ? "(accepted)" : c.expected, error_of(verify(c.body))) << c.name;
}

TEST(Manifest, SignedTextIsThePayloadAsDecoded) {
  // The same payload written with escapes in the envelope still verifies: the signature covers
  // the decoded text.
  const std::string payload = one_platform("https://updates.example/a.deb");
  const std::string sig = sign_base64(payload, test_signing_key_file());
  std::string escaped = nlohmann_json_string(payload);
  const auto at = escaped.find("Fixes");
  // Replaces the five letters of "Fixes" with an escaped F and "ixes". The envelope's bytes
  // change, but decoding gives the signed payload back. The search relies on release() writing
  // "Fixes" as the notes.
  escaped.replace(at, 5, "\\u0046ixes");
  const auto r = verify(R"({"payload":)" + escaped + R"(,"signature":")" + sig + R"("})");
  EXPECT_TRUE(std::holds_alternative<Release>(r)) << error_of(r);
}

TEST(Manifest, NonCanonicalSIsRefusedEvenThoughTheEquationHolds) {
  const std::string payload = one_platform("https://updates.example/a.deb");
  // The raw 64 bytes are R in the first 32 and S in the last 32, with S stored low byte first.
  auto sig = sign_raw(payload, test_signing_key_file());
  // S + L: the same value modulo L, so the group equation still holds.
  static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0x10};
  // Adds L to S byte by byte from the low end. If the first byte of S were 0x20, then 0x20 + 0xed
  // = 0x10d, so 0x0d is stored and 1 is carried into the next byte.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // S is below L and L is just over 2^252, so the sum stays below 2^254 and fits in 32 bytes. A
  // carry left over would mean a truncated value, and the checks below would test something else.
  ASSERT_EQ(carry, 0U);
  EXPECT_FALSE(has_canonical_s(sig));
  // Through the whole path the refusal reads the same as for a wrong signature.
  EXPECT_EQ(error_of(verify(envelope(payload, testing::base64(sig)))), kInvalid);
  // And S = L exactly is not canonical either.
  std::vector<std::uint8_t> at_order(64, 0);
  // The allowed range is 0 <= S < L, so L itself is the smallest value to refuse. This catches a
  // comparison written with <= in place of <.
  std::copy(std::begin(order), std::end(order), at_order.begin() + 32);
  EXPECT_FALSE(has_canonical_s(at_order));
}

TEST(Manifest, BrokenBuiltInKey) {
  // The body is correctly signed, so the key alone decides the outcome of each case below.
  const std::string body = signed_manifest(one_platform("https://updates.example/a.deb"));
  EXPECT_EQ(error_of(verify(body, "not a key")), "bad key");
  // Valid Base64, but it decodes to 3 bytes where 32 are needed, so the length sentence applies
  // and not "bad key".
  EXPECT_EQ(error_of(verify(body, "AAAA")), "bad key length");
  // y = 2^255 - 1 is above p: no point.
  EXPECT_EQ(error_of(verify(body, testing::base64([] {
                                     std::vector<std::uint8_t> k(32, 0xff);
                                     // The top bit of the last byte is the sign of x, not part of
                                     // y. Clearing it leaves y = 2^255 - 1.
                                     k[31] = 0x7f;
                                     return k;
                                   }()))),
            "bad key");
  // y = 1 gives x = 0, which has no odd form.
  std::vector<std::uint8_t> odd_zero(32, 0);
  odd_zero[0] = 1;
  // Sets the sign bit, which asks for the odd x. With x = 0 there is none, so decoding must fail.
  odd_zero[31] = 0x80;
  EXPECT_EQ(error_of(verify(body, testing::base64(odd_zero))), "bad key");
  odd_zero[31] = 0;
  // The same y without the sign bit is a point, which shows that the refusal above came from the
  // sign bit alone.
  EXPECT_TRUE(is_ed25519_point(odd_zero));
}

// Payload checks, all after a good signature.
TEST(Manifest, PayloadTable) {
  // Shared by a wrong scheme and a wrong host: plain http on the right domain gets the same
  // sentence as a foreign host.
  const std::string hosted = "Update asset is not hosted on https://updates.example";
  struct Case {
    const char* name;
    std::string payload;
    std::string expected;
  };
  // Lengths 63 and 65 sit on both sides of the 64 hex digits a hash must have. An empty platforms
  // object and a missing pubDate are accepted, while a pubDate of the wrong type is not.
  const std::vector<Case> cases = {
      {"version missing", R"({"notes":"n","platforms":{}})", "Update payload is malformed"},
      {"version repeated", R"({"version":"1.0.2","version":"9.9.9","notes":"n","platforms":{}})",
       "Update payload is malformed"},
      {"notes a number", R"({"version":"1.0.2","notes":1,"platforms":{}})", "Update payload is malformed"},
      {"platforms an array", R"({"version":"1.0.2","notes":"n","platforms":[]})", "Update payload is malformed"},
      {"asset key repeated",
       release(R"({"linux-x86_64":{"url":"https://updates.example/a","url":"https://updates.example/b","sha256":")" +
               kHash + R"("}})"),
       "Update payload is malformed"},
      {"asset without sha256", release(R"({"linux-x86_64":{"url":"https://updates.example/a"}})"),
       "Update payload is malformed"},
      {"not JSON", "version 1.0.2", "Update payload is malformed"},
      {"empty platforms", release("{}"), ""},
      {"pubDate missing", R"({"version":"1.0.2","notes":"n","platforms":{}})", ""},
      {"pubDate a number", R"({"version":"1.0.2","notes":"n","platforms":{},"pubDate":3})", "Update payload is malformed"},
      {"subdomain", one_platform("https://dl.updates.example/a.deb"), ""},
      {"port and path are not checked", one_platform("https://updates.example:8443/x/y?z"), ""},
      {"upper-case hex", one_platform("https://updates.example/a.deb", std::string(64, 'F')), ""},
      {"url not a URL", one_platform("not a url"), "bad asset url"},
      {"http", one_platform("http://updates.example/a.deb"), hosted},
      {"other host", one_platform("https://example.org/a.deb"), hosted},
      {"name ending in the domain's letters", one_platform("https://evilupdates.example/a.deb"), hosted},
      {"hash of 63", one_platform("https://updates.example/a.deb", std::string(63, 'a')), "Update asset hash is malformed"},
      {"hash of 65", one_platform("https://updates.example/a.deb", std::string(65, 'a')), "Update asset hash is malformed"},
      {"hash not hex", one_platform("https://updates.example/a.deb", std::string(63, 'a') + "g"),
       "Update asset hash is malformed"},
      {"first key sorts first",
       release(R"({"windows-x86_64":)" + asset("https://updates.example/w", kHash) + R"(,"linux-x86_64":)" +
               asset("http://elsewhere/l", kHash) + "}"),
       hosted},
  };
  for (const auto& c : cases) {
    // Signs each payload afresh, so the signature holds and the result depends on the payload
    // checks alone.
    EXPECT_EQ(c.expected.empty() ? "(accepted)" : c.expected, error_of(verify(signed_manifest(c.payload)))) << c.name;
  }
}

// Platform names follow another rule than the fixed fields: a repeated version or url is refused
// as malformed, but a repeated platform is accepted and the later entry wins.
TEST(Manifest, RepeatedPlatformKeepsItsLastEntry) {
  const auto r = verify(signed_manifest(release(R"({"linux-x86_64":)" + asset("https://updates.example/old", kHash) +
                                                R"(,"linux-x86_64":)" + asset("https://updates.example/new", kHash) +
                                                "}")));
  ASSERT_TRUE(std::holds_alternative<Release>(r)) << error_of(r);
  EXPECT_EQ(std::get<Release>(r).platforms.at("linux-x86_64").url, "https://updates.example/new");
}

// A host matches when it equals the domain or ends in a dot plus the domain with something before
// that dot. Bare letters in front, an empty first label, and the domain at the start of a longer
// name all fail.
TEST(Manifest, UpdateDomainMatch) {
  EXPECT_TRUE(on_update_domain("updates.example", "updates.example"));
  EXPECT_TRUE(on_update_domain("a.b.updates.example", "updates.example"));
  EXPECT_FALSE(on_update_domain("xupdates.example", "updates.example"));
  EXPECT_FALSE(on_update_domain(".updates.example", "updates.example"));
  EXPECT_FALSE(on_update_domain("updates.example.org", "updates.example"));
  EXPECT_FALSE(on_update_domain("", "updates.example"));
}

}  // namespace
}  // namespace velloran::updater
