#include "common/ed25519.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace hv::ed25519 {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

bool is_point(const PublicKey& key) {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn();
    if (!ctx || !p || !y || !d || !t || !u || !v || !w || !e || !one) return false;

    // p = 2^255 - 19
    if (!BN_set_word(t.get(), 19) || !BN_set_bit(p.get(), 255) || !BN_sub(p.get(), p.get(), t.get())) return false;
    BN_one(one.get());

    PublicKey bytes = key;
    const bool x_odd = (bytes[31] & 0x80) != 0;
    bytes[31] &= 0x7f;
    if (!BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y.get())) return false;
    if (BN_cmp(y.get(), p.get()) >= 0) return false;

    // d = -121665 / 121666 (mod p)
    if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    if (!BN_set_word(t.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return false;

    // u = y^2 - 1, v = d y^2 + 1; x^2 = u / v must have a root.
    if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get())) return false;  // v is never 0: d is no square
    if (!BN_mod_mul(w.get(), u.get(), w.get(), p.get(), ctx.get())) return false;
    if (BN_is_zero(w.get())) return !x_odd;  // x = 0 has no negative

    // Euler's criterion: w^((p-1)/2) is 1 exactly for squares.
    if (!BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get())) return false;
    if (!BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get())) return false;
    return BN_is_one(t.get());
}

bool verify(const PublicKey& key, const Signature& sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace hv::ed25519
