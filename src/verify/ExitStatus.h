// SPDX-License-Identifier: Apache-2.0
/// The exit statuses of spkg-verify, each written here once: the verifier's verdict on a package
/// (0, 2 to 5) and how a run ends otherwise. A script acts on them.
#pragma once

namespace Korvane::Tavrosk {

enum ExitStatus : int {
    Success = 0,           ///< help or version shown, or a genuine package whose extraction succeeded
    Genuine = Success,     ///< the package is genuine and well formed
    CommandLineError = 1,  ///< a malformed command line, or missing positional arguments
    KeyUnusable = 2,       ///< the key cannot be read or cannot do ECDSA
    PackageUnreadable = 3, ///< unreadable or malformed header or signature block, or cryptographic failure
    SignatureMismatch = 4, ///< the signature does not match
    RecordsInvalid = 5,    ///< invalid records or contents
    ExtractionFailed = 6,  ///< a genuine package whose extraction failed
    UnexpectedError = 7,   ///< the run could not go on (no standard descriptors, an unexpected exception)
};

} // namespace Korvane::Tavrosk
