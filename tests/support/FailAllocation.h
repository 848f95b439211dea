// SPDX-License-Identifier: Apache-2.0
/// Fails one of Mbed TLS's allocations inside a test, as an exhausted heap would: the test binary is
/// linked with calloc wrapped (-Wl,--wrap=calloc), and every number, point and buffer of the library
/// is allocated by calloc.
#pragma once

#include <cstddef>
#include <functional>

namespace spkg_test {

class FailAllocation {
public:
    /// From now until destruction, the `nth` call of calloc (counted from 1) returns null; the
    /// others allocate. 0 fails none and only counts.
    explicit FailAllocation(std::size_t nth);
    /// Allocations succeed again.
    ~FailAllocation();
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;

    /// The calls of calloc so far.
    std::size_t calls() const;
    /// Whether the `nth` call came, and failed.
    bool failed() const;

    /// How many calls of calloc `action` makes.
    static std::size_t callsOf(const std::function<void()>& action);
};

} // namespace spkg_test
