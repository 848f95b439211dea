// SPDX-License-Identifier: Apache-2.0
#include "keys/SignatureConverter.h"

#include "format/Der.h"
#include "keys/KeyFile.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <memory>
#include <string>

namespace Korvane::Tavrosk::Pack {

namespace {

struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// Zero and negative values are never valid in an ECDSA signature. The null test must come first,
// as the BN calls read through the pointer.
bool isPositive(const BIGNUM* number) {
    return number != nullptr && !BN_is_zero(number) && !BN_is_negative(number);
}

/// The shortest DER of the signature, or nothing when r or s is not positive or OpenSSL fails.
std::optional<Bytes> shortestDer(const ECDSA_SIG* sig) {
    if (!isPositive(ECDSA_SIG_get0_r(sig)) || !isPositive(ECDSA_SIG_get0_s(sig))) {
        return std::nullopt;
    }
    // The first call, with no buffer, only measures. OpenSSL encodes the numbers by value, so
    // padding in the input disappears: 00 00 7F becomes 7F, while 80 becomes 00 80 to stay
    // positive.
    int length = i2d_ECDSA_SIG(sig, nullptr);
    if (length <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    Bytes der(static_cast<std::size_t>(length));
    // i2d_ECDSA_SIG moves the pointer past what it writes, so it works on a copy.
    unsigned char* cursor = der.data();
    if (i2d_ECDSA_SIG(sig, &cursor) != length) {
        ERR_clear_error();
        return std::nullopt;
    }
    return der;
}

/// Reads an INTEGER at `at` whose value is not negative (leading zero bytes allowed), moving past it;
/// where its content begins and how long it is, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> readPositiveInteger(const Bytes& der, std::size_t& at) {
    std::optional<std::size_t> length = Format::readTagAndLength(der, at, Format::integerTag);
    // The length is tested for zero before the first content byte is read. A set top bit means a
    // negative INTEGER: content 80 is -128 and is refused, while 00 80 is 128 and is accepted.
    if (!length || *length == 0 || (der[at] & 0x80) != 0) {
        return std::nullopt;
    }
    std::pair<std::size_t, std::size_t> content{at, *length};
    at += *length;
    return content;
}

// Asks OpenSSL for each curve's order in turn until one fits, so it can throw PackError as
// KeyFile::scalarSize does.
bool isSupportedScalarSize(std::size_t size) {
    for (const Curves::Curve& curve : Curves::supported) {
        if (KeyFile::scalarSize(curve) == size) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<Bytes> SignatureConverter::fromDer(const Bytes& der) {
    std::size_t at = 0;
    std::optional<std::size_t> sequence = Format::readTagAndLength(der, at, Format::sequenceTag);
    // After the header, `at` is where the content starts, so the content must end exactly with the
    // input. For 30 06 02 01 05 02 01 07, that is 2 + 6 = 8 bytes.
    if (!sequence || at + *sequence != der.size()) {
        return std::nullopt;
    }
    std::optional<std::pair<std::size_t, std::size_t>> r = readPositiveInteger(der, at);
    // s is read only after r, because reading r moves `at` to where s begins. In the example r's
    // content is at 4 and s's at 7, and `at` ends on 8; anything left inside the SEQUENCE fails
    // the next test.
    std::optional<std::pair<std::size_t, std::size_t>> s = r ? readPositiveInteger(der, at) : std::nullopt;
    if (!s || at != der.size()) {
        return std::nullopt;
    }
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* rNumber = BN_bin2bn(der.data() + r->first, static_cast<int>(r->second), nullptr);
    BIGNUM* sNumber = BN_bin2bn(der.data() + s->first, static_cast<int>(s->second), nullptr);
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds, so they are freed here on
    // failure and not afterwards. BN_free accepts null.
    if (!sig || rNumber == nullptr || sNumber == nullptr ||
        ECDSA_SIG_set0(sig.get(), rNumber, sNumber) != 1) {
        BN_free(rNumber);
        BN_free(sNumber);
        ERR_clear_error();
        return std::nullopt;
    }
    return shortestDer(sig.get());
}

std::optional<Bytes> SignatureConverter::fromRaw(const Bytes& raw) {
    // An odd size cannot be split into equal halves. The upper limit keeps each half at 32767
    // bytes or less, which fits an int.
    if (raw.empty() || raw.size() % 2 != 0 || raw.size() > 0xFFFF) {
        return std::nullopt;
    }
    const int half = static_cast<int>(raw.size() / 2);
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return std::nullopt;
    }
    return shortestDer(sig.get());
}

Bytes SignatureConverter::toDer(const Bytes& signature, std::optional<std::size_t> scalarSize) {
    // DER is tried first, so raw bytes that also form a complete DER signature are read as DER.
    // For 64 bytes that would take a start of 30 3E and two INTEGERs filling the rest exactly.
    if (std::optional<Bytes> der = fromDer(signature)) {
        return *der;
    }
    // With a known size of 32, only 64 bytes pass. Without one, the size is halved and compared
    // with the supported curves: 132 bytes pass if some curve's order takes 66.
    const bool rawSized = scalarSize
                              ? signature.size() == 2 * *scalarSize
                              : signature.size() % 2 == 0 && isSupportedScalarSize(signature.size() / 2);
    if (rawSized) {
        if (std::optional<Bytes> der = fromRaw(signature)) {
            return *der;
        }
        throw PackError("the signature's r or s is zero");
    }
    std::string expected = scalarSize ? "r and s of " + std::to_string(*scalarSize) + " bytes each (" +
                                            std::to_string(2 * *scalarSize) + " bytes)"
                                      : "r and s of a supported curve's size";
    throw PackError("the signature (" + std::to_string(signature.size()) +
                    " bytes) is neither DER (a SEQUENCE of two positive INTEGERs) nor raw " + expected);
}

} // namespace Korvane::Tavrosk::Pack
