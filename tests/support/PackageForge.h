// SPDX-License-Identifier: Apache-2.0
/// Makes packages the way an attacker or a broken producer might: keys on any curve, records with
/// lying lengths, signature blocks with non-canonical headers, raw blocks of any signature type.
///
/// For the tests and the fuzz seeds only; spkg-pack writes packages with pack/write/PackageWriter.h.
#pragma once

#include "format/Der.h"
#include "format/PackageEncoder.h"
#include "keys/SigningKey.h"

#include <cstdint>
#include <string>

namespace Korvane::Tavrosk::Pack {

// The format's own names, for the tests that forge packages.
using Format::LengthForm;
using Format::MetadataRecord;
using Format::PayloadRecord;
using Format::recordHeader;

/// A fresh EC private key as PEM (PKCS#8) on any curve OpenSSL knows ("secp160r1", "sect163k1",
/// and the verifier's names such as "secp256r1"), so that tests can make keys that must be refused.
/// Throws PackError when OpenSSL cannot.
std::string generatePrivateKeyPem(const std::string& curveName);
/// A fresh signing key on one of the verifier's curves. Throws PackError for any other curve.
SigningKey generateKey(const std::string& curveName);

/// The SHA-256 digest of `data`.
Bytes sha256(const Bytes& data);

/// A record: type byte, 4-byte little-endian length, data. `declaredLength` overrides the
/// length field when given (the data is written as it is).
Bytes record(std::uint8_t type, const Bytes& data);
Bytes record(std::uint8_t type, const Bytes& data, std::uint32_t declaredLength);
/// The data of a metadata record: 2-byte little-endian version, then the JSON text.
Bytes metadataData(const std::string& json, std::uint16_t version = 1);

/// The DER header (tag 30 and length) of a SEQUENCE with `contentLength` bytes in the given form
/// (Shortest also beyond 16 MiB, with 4 length bytes, which no package may have). Throws PackError
/// when the length does not fit the form.
Bytes forgedSequenceHeader(std::size_t contentLength, LengthForm form);
/// Re-encodes a DER signature's outer SEQUENCE header in the given form, with `extraInside`
/// bytes (zeros) appended inside the SEQUENCE after s. Throws PackError for a malformed SEQUENCE.
Bytes reencodeSignature(const Bytes& derSignature, LengthForm form, std::size_t extraInside = 0);

/// The DER signature (shortest SEQUENCE header) with r written on `rWidth` bytes and s on `sWidth`,
/// leading zeros in front: the same numbers; a width of 0, or one below the INTEGER's own length,
/// keeps that INTEGER as it is. Throws PackError for a signature that is not a SEQUENCE of two
/// INTEGERs.
Bytes padSignatureIntegers(const Bytes& derSignature, std::size_t rWidth, std::size_t sWidth);

/// A whole package: the magic, the type byte (of any value), the signature block, the signed region.
Bytes assemble(const Bytes& signatureBlock, const Bytes& signedRegion, std::uint8_t signatureType = 0);
/// A correctly signed package over `signedRegion`, its block written in `form`.
Bytes signedPackage(const SigningKey& key, const Bytes& signedRegion, LengthForm form = LengthForm::Shortest);

} // namespace Korvane::Tavrosk::Pack
