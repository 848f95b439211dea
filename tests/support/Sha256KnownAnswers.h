// SPDX-License-Identifier: Apache-2.0
/// The SHA-256 known answers (FIPS 180-2 examples) that every hashing test checks: the one set.
#pragma once

#include <string>
#include <vector>

namespace spkg_test {

struct Sha256KnownAnswer {
    const char* what;
    std::string message;
    const char* digest; ///< 64 hexadecimal digits
};

/// The examples, the empty message first.
inline const std::vector<Sha256KnownAnswer>& sha256KnownAnswers() {
    static const std::vector<Sha256KnownAnswer> answers = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return answers;
}

} // namespace spkg_test
