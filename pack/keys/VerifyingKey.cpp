#include "keys/VerifyingKey.h"

#include "keys/KeyFile.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace Korvane::Tavrosk::Pack {

struct VerifyingKey::Impl {
    PkeyPtr key;
    const Curves::Curve* curve;
};

VerifyingKey::VerifyingKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

VerifyingKey VerifyingKey::load(const std::filesystem::path& path) {
    PkeyPtr key = KeyFile::parse(KeyFile::read(path, "public key"), KeyFile::Kind::Public);
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError("public key " + inQuotes(path) + " is not an EC public key (PEM or DER)");
    }
    const std::optional<std::string> group = KeyFile::groupName(key.get());
    const Curves::Curve* curve = group ? KeyFile::curveByOpensslName(*group) : nullptr;
    if (curve == nullptr) {
        throw PackError("public key " + inQuotes(path) + " is not on a supported curve");
    }
    return VerifyingKey(std::make_unique<Impl>(Impl{std::move(key), curve}));
}

std::size_t VerifyingKey::scalarSize() const {
    return KeyFile::scalarSize(*impl->curve);
}

bool VerifyingKey::verifies(const std::vector<unsigned char>& digest,
                            const std::vector<unsigned char>& derSignature) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(impl->key.get(), nullptr), EVP_PKEY_CTX_free);
    bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), digest.data(),
                                 digest.size()) == 1;
    ERR_clear_error();
    return valid;
}

} // namespace Korvane::Tavrosk::Pack
