/*
 * Checks Ed25519 keys and signatures. The point test does the curve arithmetic itself with
 * OpenSSL's big numbers, while verification compares S with the group order and then leaves the
 * rest to OpenSSL. The two are separate: verify_ed25519 does not call is_ed25519_point. A failed
 * OpenSSL call gives false, just as bad input does.
 */
#include "updater/ed25519.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace velloran::updater {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return false;
  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The top bit of the last byte is the sign of x, not part of y, so it is kept aside and cleared
  // before y is read.
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), d = bn(), t = bn(), x2 = bn(), e = bn();
  if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !x2 || !e) return false;
  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (!BN_lebin2bn(y_bytes.data(), 32, y.get())) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_set_word(d.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
  // Subtracting from p gives the minus sign of d.
  if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_copy(u.get(), y2.get()) || !BN_set_word(t.get(), 1) || !BN_mod_sub(u.get(), u.get(), t.get(), p.get(), ctx.get()))
    return false;
  // t still holds the 1 set for u.
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get()))
    return false;
  // The inverse exists for every y: -1 is a square mod p and d is not, so d y^2 + 1 is never zero.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  // This is the case for y = 1 and y = p - 1. It has to be settled here, since the power below
  // would be 0, not 1, and refuse a valid point.
  if (BN_is_zero(x2.get())) return !x_odd;  // x = 0 has no odd form
  // A square exactly when x2^((p-1)/2) = 1 (Euler's criterion).
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(t.get());
}

bool has_canonical_s(std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  // Runs from the most significant byte down, and the first byte that differs decides. A top byte
  // of 0x0f is below 0x10 and passes at once, 0x11 fails, and 0x10 moves on to the next byte.
  for (std::size_t i = 32; i-- > 0;) {
    const std::uint8_t s = signature[32 + i];
    if (s != kOrder[i]) return s < kOrder[i];
  }
  return false;  // S == L
}

bool verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature,
                    std::string_view message) {
  if (key.size() != 32 || signature.size() != 64 || !has_canonical_s(signature)) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL takes the message in one
  // call, not in updates.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; errors may come back as other values, negative ones included, so the
  // result must not be used as a plain truth value.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velloran::updater
