// _zrPublicKey: private keys for SSH public-key authentication, read from the
// OpenSSH key format (PROTOCOL.key in the OpenSSH sources) or from PEM, kept
// as an OpenSSL key, and used to sign in the SSH wire formats of RFC 4253
// (ssh-rsa blobs), RFC 8332 (rsa-sha2-256/512), RFC 5656 (ECDSA) and
// RFC 8709 (Ed25519).
//
// The keys are parsed here rather than by libssh2 so that a bad file or a
// wrong passphrase is reported when the key is loaded, and so that RSA keys
// can sign with SHA-2: the libssh2 of the day signs RSA only with SHA-1,
// which current OpenSSH servers refuse.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "SshInternal.h"
#include "zrimap/base/ContentCoding.h"
#include "zrimap/base/DataBuffer.h"
#include "zrimap/base/LogBase.h"
#include "zrimap/base/StringBuffer.h"
#include "zrimap/net/Ssh.h"

namespace zr {

namespace {

enum Kind { kNone = 0, kRsa, kEd25519, kP256, kP384, kP521 };

constexpr size_t kMaxKeyFileBytes = 1024 * 1024;
// ssh-keygen uses 16 rounds unless told otherwise; far more than this is a
// file made to keep the loader busy.
constexpr unsigned kMaxBcryptRounds = 100000;

__attribute__((format(printf, 2, 3))) bool fail(LogBase& log, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log.logError(text);
    return false;
}

// OpenSSL's most recent reason, for messages; the queue is emptied.
const char* opensslReason(char* buf, size_t n) {
    unsigned long code = 0, last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) {
        std::snprintf(buf, n, "no details");
        return buf;
    }
    const char* reason = ERR_reason_error_string(last);
    if (reason)
        std::snprintf(buf, n, "%s", reason);
    else
        ERR_error_string_n(last, buf, n);
    return buf;
}

// Zeroes its bytes when it goes, whatever path leaves the function.
class SecretBytes {
public:
    explicit SecretBytes(size_t n)
        : m_data(n ? new (std::nothrow) unsigned char[n] : nullptr), m_size(m_data ? n : 0) {}
    ~SecretBytes() {
        if (m_data) {
            OPENSSL_cleanse(m_data, m_size);
            delete[] m_data;
        }
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    unsigned char* data() { return m_data; }
    size_t size() const { return m_size; }
    bool ok() const { return m_data != nullptr; }

private:
    unsigned char* m_data;
    size_t m_size;
};

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

// --- the SSH wire format (RFC 4251 section 5) ---

class Reader {
public:
    Reader(const unsigned char* p, size_t n) : m_p(p), m_left(n) {}
    bool u32(uint32_t& v) {
        if (m_left < 4) return false;
        v = (uint32_t(m_p[0]) << 24) | (uint32_t(m_p[1]) << 16) | (uint32_t(m_p[2]) << 8) | m_p[3];
        m_p += 4;
        m_left -= 4;
        return true;
    }
    bool str(const unsigned char*& p, size_t& n) {
        uint32_t len = 0;
        if (!u32(len) || len > m_left) return false;
        p = m_p;
        n = len;
        m_p += len;
        m_left -= len;
        return true;
    }
    // A string that is text: copied (terminated) into out, which must fit it.
    bool text(char* out, size_t outSize) {
        const unsigned char* p = nullptr;
        size_t n = 0;
        if (!str(p, n) || n >= outSize) return false;
        std::memcpy(out, p, n);
        out[n] = 0;
        return std::strlen(out) == n;
    }
    // A non-negative mpint, into a new BIGNUM (secure when it is private).
    BIGNUM* mpint(bool secret) {
        const unsigned char* p = nullptr;
        size_t n = 0;
        if (!str(p, n) || (n > 0 && (p[0] & 0x80))) return nullptr;
        BIGNUM* b = secret ? BN_secure_new() : BN_new();
        if (b && !BN_bin2bn(p, static_cast<int>(n), b)) {
            BN_clear_free(b);
            return nullptr;
        }
        return b;
    }
    const unsigned char* cur() const { return m_p; }
    size_t left() const { return m_left; }

private:
    const unsigned char* m_p;
    size_t m_left;
};

bool putU32(DataBuffer& out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return out.append(b, 4);
}

bool putString(DataBuffer& out, const void* p, size_t n) {
    return putU32(out, static_cast<uint32_t>(n)) && (n == 0 || out.append(p, static_cast<unsigned>(n)));
}

bool putText(DataBuffer& out, const char* s) { return putString(out, s, std::strlen(s)); }

bool putMpint(DataBuffer& out, const BIGNUM* b) {
    const int n = BN_num_bytes(b);
    unsigned char buf[1 + 1024];
    if (n > 1024) return false;
    buf[0] = 0;
    BN_bn2bin(b, buf + 1);
    // A leading 0x00 keeps a value with its top bit set positive.
    const bool pad = n > 0 && (buf[1] & 0x80);
    return putString(out, pad ? buf : buf + 1, static_cast<size_t>(n) + (pad ? 1 : 0));
}

// --- Blowfish and bcrypt_pbkdf ---
//
// Blowfish starts from the hexadecimal digits of pi's fractional part: the
// 18 subkeys and the four 256-entry S-boxes take the first 1042 32-bit words.
// They are computed once (Machin's formula with OpenSSL's big numbers, a few
// tens of milliseconds) instead of being carried as a 4 KB table.

struct BlowfishState {
    uint32_t P[18];
    uint32_t S[4][256];
};

bool computePiWords(uint32_t* out, size_t nwords) {
    const int fracBits = static_cast<int>(nwords * 32);
    const int guard = 64;  // absorbs the truncation of every term
    const int scale = fracBits + guard;
    std::unique_ptr<BIGNUM, BnDeleter> sum(BN_new()), power(BN_new()), term(BN_new());
    if (!sum || !power || !term) return false;
    BN_zero(sum.get());
    // pi = 16 atan(1/5) - 4 atan(1/239); atan(1/x) = sum (-1)^k / ((2k+1) x^(2k+1))
    auto addAtan = [&](BN_ULONG x, BN_ULONG factor, bool subtract) {
        BN_zero(power.get());
        if (!BN_set_bit(power.get(), scale) || !BN_mul_word(power.get(), factor)) return false;
        if (BN_div_word(power.get(), x) == static_cast<BN_ULONG>(-1)) return false;
        for (BN_ULONG k = 0; !BN_is_zero(power.get()); ++k) {
            if (!BN_copy(term.get(), power.get())) return false;
            if (BN_div_word(term.get(), 2 * k + 1) == static_cast<BN_ULONG>(-1)) return false;
            const bool negative = ((k & 1) != 0) != subtract;
            if (!(negative ? BN_sub(sum.get(), sum.get(), term.get()) : BN_add(sum.get(), sum.get(), term.get())))
                return false;
            if (BN_div_word(power.get(), x * x) == static_cast<BN_ULONG>(-1)) return false;
        }
        return true;
    };
    if (!addAtan(5, 16, false) || !addAtan(239, 4, true)) return false;
    if (!BN_rshift(sum.get(), sum.get(), guard) || !BN_mask_bits(sum.get(), fracBits)) return false;
    const size_t nbytes = nwords * 4;
    unsigned char* bytes = new (std::nothrow) unsigned char[nbytes];
    if (!bytes) return false;
    const bool ok = BN_bn2binpad(sum.get(), bytes, static_cast<int>(nbytes)) == static_cast<int>(nbytes);
    for (size_t i = 0; ok && i < nwords; ++i)
        out[i] = (uint32_t(bytes[4 * i]) << 24) | (uint32_t(bytes[4 * i + 1]) << 16) |
                 (uint32_t(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
    delete[] bytes;
    return ok;
}

const BlowfishState* blowfishInitialState() {
    static BlowfishState state;
    static bool valid = false;
    static std::once_flag once;
    std::call_once(once, [] {
        uint32_t* words = new (std::nothrow) uint32_t[18 + 1024];
        if (!words) return;
        // The first subkey and the last S-box entry are published constants:
        // if they come out right, everything between them did too.
        if (computePiWords(words, 18 + 1024) && words[0] == 0x243F6A88u && words[18 + 1023] == 0x3AC372E6u) {
            std::memcpy(state.P, words, sizeof state.P);
            std::memcpy(state.S, words + 18, sizeof state.S);
            valid = true;
        }
        delete[] words;
    });
    return valid ? &state : nullptr;
}

inline uint32_t bfF(const BlowfishState& c, uint32_t x) {
    return ((c.S[0][x >> 24] + c.S[1][(x >> 16) & 0xff]) ^ c.S[2][(x >> 8) & 0xff]) + c.S[3][x & 0xff];
}

void bfEncipher(const BlowfishState& c, uint32_t& xl, uint32_t& xr) {
    uint32_t l = xl ^ c.P[0];
    uint32_t r = xr;
    for (int i = 1; i <= 16; i += 2) {
        r ^= bfF(c, l) ^ c.P[i];
        l ^= bfF(c, r) ^ c.P[i + 1];
    }
    xl = r ^ c.P[17];
    xr = l;
}

// Next four bytes of data as a big-endian word, cycling through it.
uint32_t streamToWord(const uint8_t* data, size_t n, size_t& pos) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= n) pos = 0;
        w = (w << 8) | data[pos++];
    }
    return w;
}

// The "expensive key setup" of bcrypt: with salt, or (salt null) without.
void bfExpand(BlowfishState& c, const uint8_t* salt, size_t saltLen, const uint8_t* key, size_t keyLen) {
    size_t j = 0;
    for (uint32_t& p : c.P) p ^= streamToWord(key, keyLen, j);
    j = 0;
    uint32_t l = 0, r = 0;
    auto next = [&](uint32_t& a, uint32_t& b) {
        if (salt) {
            l ^= streamToWord(salt, saltLen, j);
            r ^= streamToWord(salt, saltLen, j);
        }
        bfEncipher(c, l, r);
        a = l;
        b = r;
    };
    for (int i = 0; i < 18; i += 2) next(c.P[i], c.P[i + 1]);
    for (auto& box : c.S)
        for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
}

void bcryptHash(const BlowfishState& init, const uint8_t sha2pass[64], const uint8_t sha2salt[64], uint8_t out[32]) {
    static const char kMagic[] = "OxychromaticBlowfishSwatDynamite";
    BlowfishState* st = new (std::nothrow) BlowfishState(init);
    if (!st) {
        std::memset(out, 0, 32);
        return;
    }
    bfExpand(*st, sha2salt, 64, sha2pass, 64);
    for (int i = 0; i < 64; ++i) {
        bfExpand(*st, nullptr, 0, sha2salt, 64);
        bfExpand(*st, nullptr, 0, sha2pass, 64);
    }
    uint32_t cdata[8];
    size_t j = 0;
    for (uint32_t& w : cdata) w = streamToWord(reinterpret_cast<const uint8_t*>(kMagic), 32, j);
    for (int i = 0; i < 64; ++i)
        for (int b = 0; b < 8; b += 2) bfEncipher(*st, cdata[b], cdata[b + 1]);
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 3] = static_cast<uint8_t>(cdata[i] >> 24);
        out[4 * i + 2] = static_cast<uint8_t>(cdata[i] >> 16);
        out[4 * i + 1] = static_cast<uint8_t>(cdata[i] >> 8);
        out[4 * i + 0] = static_cast<uint8_t>(cdata[i]);
    }
    OPENSSL_cleanse(cdata, sizeof cdata);
    OPENSSL_cleanse(st, sizeof *st);
    delete st;
}

// --- the key kinds ---

const char* kindName(int kind) {
    switch (kind) {
    case kRsa: return "ssh-rsa";
    case kEd25519: return "ssh-ed25519";
    case kP256: return "ecdsa-sha2-nistp256";
    case kP384: return "ecdsa-sha2-nistp384";
    case kP521: return "ecdsa-sha2-nistp521";
    default: return "";
    }
}

const char* curveSshName(int kind) {
    return kind == kP256 ? "nistp256" : kind == kP384 ? "nistp384" : kind == kP521 ? "nistp521" : "";
}

const char* curveOpenSslName(int kind) {
    return kind == kP256 ? "prime256v1" : kind == kP384 ? "secp384r1" : kind == kP521 ? "secp521r1" : "";
}

int kindOfCurve(const char* name) {
    if (!std::strcmp(name, "prime256v1") || !std::strcmp(name, "P-256") || !std::strcmp(name, "nistp256")) return kP256;
    if (!std::strcmp(name, "secp384r1") || !std::strcmp(name, "P-384") || !std::strcmp(name, "nistp384")) return kP384;
    if (!std::strcmp(name, "secp521r1") || !std::strcmp(name, "P-521") || !std::strcmp(name, "nistp521")) return kP521;
    return kNone;
}

const EVP_MD* ecdsaDigest(int kind) {
    return kind == kP256 ? EVP_sha256() : kind == kP384 ? EVP_sha384() : EVP_sha512();
}

EVP_PKEY* fromParams(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    if (!params) return nullptr;
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    // Private values were pushed as secure numbers, which puts them in a
    // block that this frees with a wipe.
    OSSL_PARAM_free(params);
    return pkey;
}

// RSA from the OpenSSH fields n, e, d, iqmp, p, q.
EVP_PKEY* rsaFromOpenSsh(Reader& r, LogBase& log) {
    std::unique_ptr<BIGNUM, BnDeleter> n(r.mpint(false)), e(r.mpint(false)), d(r.mpint(true)),
        iqmp(r.mpint(true)), p(r.mpint(true)), q(r.mpint(true));
    if (!n || !e || !d || !iqmp || !p || !q) {
        fail(log, "The RSA private key is damaged (its numbers cannot be read)");
        return nullptr;
    }
    BN_CTX* ctx = BN_CTX_secure_new();
    std::unique_ptr<BIGNUM, BnDeleter> dmp1(BN_secure_new()), dmq1(BN_secure_new()), tmp(BN_secure_new()),
        check(BN_new());
    bool ok = ctx && dmp1 && dmq1 && tmp && check;
    // The file leaves out d mod (p-1) and d mod (q-1); OpenSSL wants them.
    ok = ok && BN_sub(tmp.get(), p.get(), BN_value_one()) && BN_mod(dmp1.get(), d.get(), tmp.get(), ctx) &&
         BN_sub(tmp.get(), q.get(), BN_value_one()) && BN_mod(dmq1.get(), d.get(), tmp.get(), ctx) &&
         BN_mul(check.get(), p.get(), q.get(), ctx);
    if (ok && BN_cmp(check.get(), n.get()) != 0) {
        BN_CTX_free(ctx);
        fail(log, "The RSA private key is damaged (its factors do not match its modulus)");
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        pkey = fromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_CTX_free(ctx);
    if (!pkey) {
        char why[160];
        fail(log, "OpenSSL does not accept the RSA private key: %s", opensslReason(why, sizeof why));
    }
    return pkey;
}

EVP_PKEY* ed25519FromOpenSsh(Reader& r, LogBase& log) {
    const unsigned char *pub = nullptr, *priv = nullptr;
    size_t pubLen = 0, privLen = 0;
    // The private field is the 32-byte seed followed by the public key.
    if (!r.str(pub, pubLen) || !r.str(priv, privLen) || pubLen != 32 || privLen != 64 ||
        std::memcmp(priv + 32, pub, 32) != 0) {
        fail(log, "The Ed25519 private key is damaged");
        return nullptr;
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, 32);
    unsigned char derived[32];
    size_t derivedLen = sizeof derived;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey, derived, &derivedLen) != 1 || derivedLen != 32 ||
        std::memcmp(derived, pub, 32) != 0) {
        EVP_PKEY_free(pkey);
        fail(log, "The Ed25519 private key is damaged (its public half does not match)");
        return nullptr;
    }
    return pkey;
}

EVP_PKEY* ecdsaFromOpenSsh(int kind, Reader& r, LogBase& log) {
    char curve[32];
    const unsigned char* point = nullptr;
    size_t pointLen = 0;
    if (!r.text(curve, sizeof curve) || std::strcmp(curve, curveSshName(kind)) != 0 || !r.str(point, pointLen)) {
        fail(log, "The ECDSA private key is damaged (curve or public point)");
        return nullptr;
    }
    std::unique_ptr<BIGNUM, BnDeleter> d(r.mpint(true));
    if (!d) {
        fail(log, "The ECDSA private key is damaged (private value)");
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curveOpenSslName(kind), 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, pointLen) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        pkey = fromParams("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    if (!pkey) {
        char why[160];
        fail(log, "OpenSSL does not accept the ECDSA private key: %s", opensslReason(why, sizeof why));
    }
    return pkey;
}

// The ciphers ssh-keygen may have used for the private section.
struct KeyCipher {
    const char* name;
    const EVP_CIPHER* (*evp)();
    size_t keyLen, ivLen, blockSize, tagLen;
};

const KeyCipher kKeyCiphers[] = {
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
};

bool decryptSection(const KeyCipher& c, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                    size_t n, const unsigned char* tag, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, c.evp(), nullptr, nullptr, nullptr) == 1 &&
              (c.tagLen == 0 ||
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(c.ivLen), nullptr) == 1) &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
    if (ok && c.tagLen)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(c.tagLen),
                                 const_cast<unsigned char*>(tag)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

int passphraseCallback(char* buf, int size, int, void* u) {
    const char* pass = static_cast<const char*>(u);
    // Without one, OpenSSL would otherwise ask on the terminal.
    if (!pass || !*pass) return -1;
    const size_t n = std::strlen(pass);
    if (n > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, pass, n);
    return static_cast<int>(n);
}

const char* findText(const char* text, size_t n, const char* what) {
    const size_t w = std::strlen(what);
    for (size_t i = 0; i + w <= n; ++i)
        if (text[i] == what[0] && std::memcmp(text + i, what, w) == 0) return text + i;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

namespace net {

bool formatSha256Fingerprint(const unsigned char digest[32], StringBuffer& out) {
    StringBuffer b64;
    if (!ContentCoding::encodeBase64_noCrLf(digest, 32, b64)) return false;
    while (b64.lastChar() == '=') b64.shorten(1);
    out.clear();
    return out.append("SHA256:") && out.append(b64);
}

bool sameFingerprint(const char* expected, const char* actual) {
    auto strip = [](const char* s, size_t& n) {
        while (*s == ' ' || *s == '\t') ++s;
        if (std::strncmp(s, "SHA256:", 7) == 0) s += 7;
        n = std::strlen(s);
        while (n && (s[n - 1] == '=' || s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
            --n;
        return s;
    };
    size_t ne = 0, na = 0;
    const char* e = strip(expected ? expected : "", ne);
    const char* a = strip(actual ? actual : "", na);
    return ne > 0 && ne == na && std::memcmp(e, a, ne) == 0;
}

bool bcryptPbkdf(const char* pass, size_t passLen, const uint8_t* salt, size_t saltLen, uint8_t* key, size_t keyLen,
                 unsigned rounds) {
    const BlowfishState* init = blowfishInitialState();
    if (!init || rounds < 1 || passLen == 0 || saltLen == 0 || keyLen == 0 || keyLen > 32 * 32 || saltLen > 1 << 20)
        return false;
    uint8_t sha2pass[64], sha2salt[64], out[32], tmp[32];
    const size_t stride = (keyLen + sizeof out - 1) / sizeof out;
    size_t amt = (keyLen + stride - 1) / stride;
    SHA512(reinterpret_cast<const unsigned char*>(pass), passLen, sha2pass);
    SecretBytes saltCount(saltLen + 4);
    if (!saltCount.ok()) return false;
    std::memcpy(saltCount.data(), salt, saltLen);
    size_t remaining = keyLen;
    for (uint32_t count = 1; remaining > 0; ++count) {
        saltCount.data()[saltLen + 0] = static_cast<uint8_t>(count >> 24);
        saltCount.data()[saltLen + 1] = static_cast<uint8_t>(count >> 16);
        saltCount.data()[saltLen + 2] = static_cast<uint8_t>(count >> 8);
        saltCount.data()[saltLen + 3] = static_cast<uint8_t>(count);
        SHA512(saltCount.data(), saltLen + 4, sha2salt);
        bcryptHash(*init, sha2pass, sha2salt, tmp);
        std::memcpy(out, tmp, sizeof out);
        for (unsigned i = 1; i < rounds; ++i) {
            SHA512(tmp, sizeof tmp, sha2salt);
            bcryptHash(*init, sha2pass, sha2salt, tmp);
            for (size_t j = 0; j < sizeof out; ++j) out[j] ^= tmp[j];
        }
        // Unlike PBKDF2, the output bytes are spread over the key in strides.
        if (amt > remaining) amt = remaining;
        size_t i = 0;
        for (; i < amt; ++i) {
            const size_t dest = i * stride + (count - 1);
            if (dest >= keyLen) break;
            key[dest] = out[i];
        }
        remaining -= i;
    }
    OPENSSL_cleanse(sha2pass, sizeof sha2pass);
    OPENSSL_cleanse(sha2salt, sizeof sha2salt);
    OPENSSL_cleanse(out, sizeof out);
    OPENSSL_cleanse(tmp, sizeof tmp);
    return true;
}

}  // namespace net

// ---------------------------------------------------------------------------
// _zrPublicKey

_zrPublicKey::_zrPublicKey() = default;

_zrPublicKey::~_zrPublicKey() { clear(); }

void _zrPublicKey::clear() {
    // OpenSSL wipes the private numbers and raw keys as it frees them.
    EVP_PKEY_free(m_pkey);
    m_pkey = nullptr;
    m_kind = kNone;
    m_comment.secureClear();
}

const char* _zrPublicKey::keyType() const { return kindName(m_kind); }

bool _zrPublicKey::loadFromFile(const char* path, const char* passphrase, LogBase& log) {
    LogContextExitor ctx(log, "loadSshKeyFile");
    clear();
    if (!path || !*path) return fail(log, "No private key file name given");
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        char buf[128];
        return fail(log, "Cannot read the private key file %s: %s", path, strerror_r(errno, buf, sizeof buf));
    }
    // Room for the whole file up front: growing the buffer would leave
    // copies of the key behind that nobody wipes.
    struct stat st;
    const size_t expected = ::fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    DataBuffer content;
    bool ok = content.ensureBuffer(static_cast<unsigned>(
        (expected < kMaxKeyFileBytes ? expected : kMaxKeyFileBytes) + 16 * 1024 + 1));
    bool tooLarge = false;
    while (ok) {
        unsigned char* room = content.appendSpace(16 * 1024);
        if (!room) {
            ok = false;
            break;
        }
        const size_t got = std::fread(room, 1, 16 * 1024, f);
        content.commitAppend(static_cast<unsigned>(got));
        if (content.getSize() > kMaxKeyFileBytes) {
            tooLarge = true;
            ok = false;
        }
        if (got < 16 * 1024) {
            if (std::ferror(f)) ok = false;
            break;
        }
    }
    const int readErr = errno;
    std::fclose(f);
    bool loaded = false;
    if (tooLarge) {
        fail(log, "The file %s is too large to be a private key", path);
    } else if (!ok) {
        char buf[128];
        fail(log, "Cannot read the private key file %s: %s", path, strerror_r(readErr, buf, sizeof buf));
    } else {
        loaded = loadFromMemory(reinterpret_cast<const char*>(content.getData2()), content.getSize(), passphrase, log);
        if (!loaded) log.logData("keyFile", path);
    }
    content.secureClear();
    return loaded;
}

bool _zrPublicKey::loadFromMemory(const char* text, size_t n, const char* passphrase, LogBase& log) {
    LogContextExitor ctx(log, "loadSshKey");
    clear();
    if (!text || n == 0) return fail(log, "The private key is empty");
    if (n > kMaxKeyFileBytes) return fail(log, "The data is too large to be a private key");
    if (findText(text, n, "-----BEGIN OPENSSH PRIVATE KEY-----")) return loadOpenSsh(text, n, passphrase, log);
    if (findText(text, n, "PuTTY-User-Key-File-"))
        return fail(log, "Unsupported private key format: a PuTTY key file (convert it with puttygen to OpenSSH)");
    if (findText(text, n, "BEGIN SSH2 ENCRYPTED PRIVATE KEY"))
        return fail(log, "Unsupported private key format: an ssh.com (SECSH) key (convert it with ssh-keygen -i)");
    if (findText(text, n, "-----BEGIN ") && findText(text, n, "PRIVATE KEY-----"))
        return loadPem(text, n, passphrase, log);
    size_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if ((n - i > 4 && !std::memcmp(text + i, "ssh-", 4)) || (n - i > 6 && !std::memcmp(text + i, "ecdsa-", 6)) ||
        (n - i > 3 && !std::memcmp(text + i, "sk-", 3)) || findText(text, n, "PUBLIC KEY-----"))
        return fail(log, "This is a public key; loading needs the private key");
    return fail(log, "Unsupported private key format: neither the OpenSSH format nor PEM");
}

bool _zrPublicKey::adopt(EVP_PKEY* pkey, const char* commentText, LogBase& log) {
    int kind = kNone;
    switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
        kind = kRsa;
        break;
    case EVP_PKEY_ED25519:
        kind = kEd25519;
        break;
    case EVP_PKEY_EC: {
        char group[64] = {0};
        if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1)
            kind = kindOfCurve(group);
        if (kind == kNone) {
            EVP_PKEY_free(pkey);
            return fail(log, "Unsupported ECDSA curve %s (SSH knows nistp256, nistp384 and nistp521)",
                        *group ? group : "(unnamed)");
        }
        // SSH carries the public point uncompressed.
        EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
        break;
    }
    case EVP_PKEY_DSA:
        EVP_PKEY_free(pkey);
        return fail(log, "Unsupported key type: DSA keys are no longer accepted by SSH servers");
    default:
        EVP_PKEY_free(pkey);
        return fail(log, "Unsupported key type (SSH keys are RSA, Ed25519 or ECDSA)");
    }
    m_pkey = pkey;
    m_kind = kind;
    m_comment.setString(commentText ? commentText : "");
    if (log.m_verboseLogging) {
        log.logData("keyType", keyType());
        StringBuffer fp;
        if (getFingerprint(fp)) log.LogDataSb("keyFingerprint", fp);
    }
    return true;
}

bool _zrPublicKey::loadPem(const char* text, size_t n, const char* passphrase, LogBase& log) {
    const bool encrypted =
        findText(text, n, "-----BEGIN ENCRYPTED PRIVATE KEY-----") || findText(text, n, "Proc-Type: 4,ENCRYPTED");
    if (encrypted && (!passphrase || !*passphrase))
        return fail(log, "The private key is encrypted: a passphrase is needed");
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(n));
    if (!bio) return fail(log, "Out of memory reading the private key");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, passphraseCallback, const_cast<char*>(passphrase));
    BIO_free(bio);
    if (!pkey) {
        char why[160];
        opensslReason(why, sizeof why);
        if (encrypted) return fail(log, "Wrong passphrase for the private key (it cannot be decrypted: %s)", why);
        return fail(log, "The PEM private key cannot be read: %s", why);
    }
    return adopt(pkey, "", log);
}

bool _zrPublicKey::loadOpenSsh(const char* text, size_t n, const char* passphrase, LogBase& log) {
    static const char kBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
    static const char kEnd[] = "-----END OPENSSH PRIVATE KEY-----";
    const char* begin = findText(text, n, kBegin) + (sizeof kBegin - 1);
    const char* end = findText(begin, n - static_cast<size_t>(begin - text), kEnd);
    if (!end) return fail(log, "The OpenSSH private key is damaged: its END line is missing");

    DataBuffer decoded;
    const unsigned b64Len = static_cast<unsigned>(end - begin);
    if (!decoded.ensureBuffer(b64Len / 4 * 3 + 4) || !ContentCoding::decodeBase64ToDb(begin, b64Len, decoded)) {
        decoded.secureClear();
        return fail(log, "The OpenSSH private key is damaged: its base64 cannot be decoded");
    }
    bool ok = false;
    {
        static const char kMagic[] = "openssh-key-v1";  // and its terminating NUL
        Reader r(decoded.getData2(), decoded.getSize());
        char cipherName[64], kdfName[32];
        const unsigned char *kdfOpts = nullptr, *pub = nullptr, *enc = nullptr;
        size_t kdfOptsLen = 0, pubLen = 0, encLen = 0;
        uint32_t nkeys = 0;
        if (decoded.getSize() < sizeof kMagic || std::memcmp(decoded.getData2(), kMagic, sizeof kMagic) != 0) {
            fail(log, "The OpenSSH private key is damaged: it does not start with \"openssh-key-v1\"");
            goto done;
        }
        r = Reader(decoded.getData2() + sizeof kMagic, decoded.getSize() - sizeof kMagic);
        if (!r.text(cipherName, sizeof cipherName) || !r.text(kdfName, sizeof kdfName) ||
            !r.str(kdfOpts, kdfOptsLen) || !r.u32(nkeys)) {
            fail(log, "The OpenSSH private key is damaged: its header cannot be read");
            goto done;
        }
        if (nkeys != 1) {
            fail(log, "The OpenSSH key file holds %u keys; only files with one key are supported", nkeys);
            goto done;
        }
        if (!r.str(pub, pubLen) || !r.str(enc, encLen)) {
            fail(log, "The OpenSSH private key is damaged: it is truncated");
            goto done;
        }

        const KeyCipher* cipher = nullptr;
        const bool encrypted = std::strcmp(cipherName, "none") != 0;
        if (encrypted) {
            for (const KeyCipher& c : kKeyCiphers)
                if (!std::strcmp(c.name, cipherName)) cipher = &c;
            if (!cipher) {
                fail(log, "Unsupported private key encryption: %s (re-encrypt it with ssh-keygen -p -Z aes256-ctr)",
                     cipherName);
                goto done;
            }
            if (std::strcmp(kdfName, "bcrypt") != 0) {
                fail(log, "Unsupported private key derivation: %s", kdfName);
                goto done;
            }
            if (!passphrase || !*passphrase) {
                fail(log, "The private key is encrypted: a passphrase is needed");
                goto done;
            }
        } else if (std::strcmp(kdfName, "none") != 0) {
            fail(log, "The OpenSSH private key is damaged: key derivation %s without encryption", kdfName);
            goto done;
        }
        const size_t blockSize = cipher ? cipher->blockSize : 8;
        if (encLen == 0 || encLen % blockSize != 0 || (cipher && r.left() < cipher->tagLen)) {
            fail(log, "The OpenSSH private key is damaged: its private section has a bad length");
            goto done;
        }

        SecretBytes plain(encLen);
        if (!plain.ok()) {
            fail(log, "Out of memory reading the private key");
            goto done;
        }
        if (cipher) {
            Reader kdf(kdfOpts, kdfOptsLen);
            const unsigned char* salt = nullptr;
            size_t saltLen = 0;
            uint32_t rounds = 0;
            if (!kdf.str(salt, saltLen) || !kdf.u32(rounds) || saltLen == 0) {
                fail(log, "The OpenSSH private key is damaged: its bcrypt parameters cannot be read");
                goto done;
            }
            if (rounds == 0 || rounds > kMaxBcryptRounds) {
                fail(log, "The OpenSSH private key asks for %u bcrypt rounds; refusing more than %u", rounds,
                     kMaxBcryptRounds);
                goto done;
            }
            SecretBytes keyIv(cipher->keyLen + cipher->ivLen);
            if (!keyIv.ok() || !net::bcryptPbkdf(passphrase, std::strlen(passphrase), salt, saltLen, keyIv.data(),
                                                 keyIv.size(), rounds)) {
                fail(log, "The key for decrypting the private key cannot be derived");
                goto done;
            }
            if (!decryptSection(*cipher, keyIv.data(), keyIv.data() + cipher->keyLen, enc, encLen, r.cur(),
                                plain.data())) {
                // Only an authenticated cipher can tell at this point.
                fail(log, "Wrong passphrase for the private key");
                goto done;
            }
        } else {
            std::memcpy(plain.data(), enc, encLen);
        }

        Reader pr(plain.data(), plain.size());
        uint32_t check1 = 0, check2 = 0;
        if (!pr.u32(check1) || !pr.u32(check2) || check1 != check2) {
            if (encrypted)
                fail(log, "Wrong passphrase for the private key");
            else
                fail(log, "The OpenSSH private key is damaged: its check values differ");
            goto done;
        }
        char type[64];
        if (!pr.text(type, sizeof type)) {
            fail(log, "The OpenSSH private key is damaged: its key type cannot be read");
            goto done;
        }
        EVP_PKEY* pkey = nullptr;
        if (!std::strcmp(type, "ssh-rsa"))
            pkey = rsaFromOpenSsh(pr, log);
        else if (!std::strcmp(type, "ssh-ed25519"))
            pkey = ed25519FromOpenSsh(pr, log);
        else if (!std::strcmp(type, "ecdsa-sha2-nistp256"))
            pkey = ecdsaFromOpenSsh(kP256, pr, log);
        else if (!std::strcmp(type, "ecdsa-sha2-nistp384"))
            pkey = ecdsaFromOpenSsh(kP384, pr, log);
        else if (!std::strcmp(type, "ecdsa-sha2-nistp521"))
            pkey = ecdsaFromOpenSsh(kP521, pr, log);
        else if (!std::strcmp(type, "ssh-dss"))
            fail(log, "Unsupported key type: DSA keys are no longer accepted by SSH servers");
        else if (!std::strncmp(type, "sk-", 3))
            fail(log, "Unsupported key type %s: keys kept on a security key need its hardware", type);
        else
            fail(log, "Unsupported key type %s", type);
        if (!pkey) goto done;

        char comment[1024];
        if (!pr.text(comment, sizeof comment)) comment[0] = 0;
        if (!adopt(pkey, comment, log)) goto done;
        OPENSSL_cleanse(comment, sizeof comment);

        // The public key in the clear header must be the one inside.
        DataBuffer blob;
        if (!getPublicBlob(keyType(), blob) || blob.getSize() != pubLen ||
            std::memcmp(blob.getData2(), pub, pubLen) != 0) {
            clear();
            fail(log, "The OpenSSH private key is damaged: its public and private halves do not match");
            goto done;
        }
        ok = true;
    }
done:
    decoded.secureClear();
    return ok;
}

const char* _zrPublicKey::signatureAlgorithm(const char* rsaSigAlg) const {
    if (m_kind != kRsa) return m_kind == kNone ? nullptr : keyType();
    if (!rsaSigAlg || !*rsaSigAlg || !std::strcmp(rsaSigAlg, "rsa-sha2-256")) return "rsa-sha2-256";
    if (!std::strcmp(rsaSigAlg, "rsa-sha2-512")) return "rsa-sha2-512";
    if (!std::strcmp(rsaSigAlg, "ssh-rsa")) return "ssh-rsa";
    return nullptr;
}

bool _zrPublicKey::getPublicBlob(const char* alg, DataBuffer& out) const {
    out.clear();
    if (!m_pkey) return false;
    switch (m_kind) {
    case kRsa: {
        BIGNUM *n = nullptr, *e = nullptr;
        bool ok = EVP_PKEY_get_bn_param(m_pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(m_pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
        ok = ok && putText(out, alg && *alg ? alg : "ssh-rsa") && putMpint(out, e) && putMpint(out, n);
        BN_free(n);
        BN_free(e);
        return ok;
    }
    case kEd25519: {
        unsigned char pub[32];
        size_t len = sizeof pub;
        return EVP_PKEY_get_raw_public_key(m_pkey, pub, &len) == 1 && len == 32 && putText(out, keyType()) &&
               putString(out, pub, len);
    }
    case kP256:
    case kP384:
    case kP521: {
        unsigned char point[160];
        size_t len = 0;
        return EVP_PKEY_get_octet_string_param(m_pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) == 1 &&
               putText(out, keyType()) && putText(out, curveSshName(m_kind)) && putString(out, point, len);
    }
    default:
        return false;
    }
}

bool _zrPublicKey::getOpenSshPublicKey(StringBuffer& out) const {
    DataBuffer blob;
    if (!getPublicBlob(keyType(), blob)) return false;
    out.clear();
    out.append(keyType());
    out.appendChar(' ');
    if (!ContentCoding::encodeBase64_noCrLf(blob.getData2(), blob.getSize(), out)) return false;
    if (!m_comment.isEmpty()) {
        out.appendChar(' ');
        out.append(m_comment);
    }
    return true;
}

bool _zrPublicKey::getFingerprint(StringBuffer& out) const {
    DataBuffer blob;
    if (!getPublicBlob(keyType(), blob)) return false;
    unsigned char digest[32];
    SHA256(blob.getData2(), blob.getSize(), digest);
    return net::formatSha256Fingerprint(digest, out);
}

bool _zrPublicKey::sign(const char* alg, const unsigned char* data, size_t n, DataBuffer& sig, LogBase& log) const {
    sig.clear();
    if (!m_pkey) return fail(log, "No private key loaded");
    const EVP_MD* md = nullptr;
    if (m_kind == kRsa) {
        if (!std::strcmp(alg, "rsa-sha2-256"))
            md = EVP_sha256();
        else if (!std::strcmp(alg, "rsa-sha2-512"))
            md = EVP_sha512();
        else if (!std::strcmp(alg, "ssh-rsa"))
            md = EVP_sha1();
        else
            return fail(log, "Unknown RSA signature algorithm %s", alg);
    } else if (m_kind != kEd25519) {
        md = ecdsaDigest(m_kind);
    }
    ERR_clear_error();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    unsigned char* raw = nullptr;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, m_pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, data, n) == 1 &&
              (raw = static_cast<unsigned char*>(OPENSSL_malloc(len))) != nullptr &&
              EVP_DigestSign(ctx, raw, &len, data, n) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok && (m_kind == kRsa || m_kind == kEd25519)) {
        ok = sig.append(raw, static_cast<unsigned>(len));
    } else if (ok) {
        // OpenSSL gives DER; SSH wants the two numbers as mpints (RFC 5656
        // section 3.1.2).
        const unsigned char* p = raw;
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
        const BIGNUM *r = nullptr, *s = nullptr;
        if (es) ECDSA_SIG_get0(es, &r, &s);
        ok = es && putMpint(sig, r) && putMpint(sig, s);
        ECDSA_SIG_free(es);
    }
    OPENSSL_free(raw);
    if (!ok) {
        char why[160];
        return fail(log, "Signing with the %s key failed: %s", keyType(), opensslReason(why, sizeof why));
    }
    return true;
}

}  // namespace zr
