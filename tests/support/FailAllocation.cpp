// SPDX-License-Identifier: Apache-2.0
#include "support/FailAllocation.h"

#include <atomic>
#include <cstdlib>

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" void* __real_calloc(std::size_t count, std::size_t size);

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> callCount{0};
std::atomic<std::size_t> failing{0};

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
    // Counted from 1 and only while armed, so a target of 0 matches no call and the object merely
    // counts.
    if (armed.load() && ++callCount == failing.load()) {
        return nullptr;
    }
    return __real_calloc(count, size);
}

namespace spkg_test {

FailAllocation::FailAllocation(std::size_t nth) {
    callCount = 0;
    failing = nth;
    // Armed last, so that no call is counted against an old target.
    armed = true;
}

FailAllocation::~FailAllocation() {
    armed = false;
}

std::size_t FailAllocation::calls() const {
    return callCount.load();
}

bool FailAllocation::failed() const {
    return failing.load() != 0 && callCount.load() >= failing.load();
}

std::size_t FailAllocation::callsOf(const std::function<void()>& action) {
    // The state is shared by the whole process, so `action` must not create a FailAllocation
    // itself: that would reset this count and then stop it.
    const FailAllocation counting(0);
    action();
    return counting.calls();
}

} // namespace spkg_test
