// SPDX-License-Identifier: Apache-2.0
#include "io/StagingName.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace Korvane::Tavrosk {
namespace {

/// More staging names than either tool ever holds at once.
constexpr int slotCount = 8;
constexpr std::size_t nameBytes = 128;
constexpr std::size_t prefixBytes = 48;
constexpr unsigned attemptsPerName = 100;
/// Every signal whose default action ends the process and that a handler may catch; the real-time
/// signals, which end it too, are added where the set is made.
constexpr int endingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                 SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

/// One staging name, where the signal handler can read it: `used` is set only while the file
/// exists under `name` in `folder` (a descriptor of the slot's own).
struct Slot {
    volatile std::sig_atomic_t used = 0;
    int folder = -1; ///< -1 while the slot is free
    char name[nameBytes] = {};
};

Slot slots[slotCount];
char prefix[prefixBytes] = "spkg";

sigset_t handledSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : endingSignals) {
        sigaddset(&set, signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaddset(&set, signal);
    }
    return set;
}

/// Holds the handled signals back while it lives, so that a file and its entry in the table come
/// and go together.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = handledSet();
        ::sigprocmask(SIG_BLOCK, &set, &previous);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous{};
};

/// Removes every staging name; only async-signal-safe calls.
void removeAll() {
    for (Slot& slot : slots) {
        if (slot.used != 0) {
            ::unlinkat(slot.folder, slot.name, 0);
        }
    }
}

extern "C" void removeStagingAndDie(int signal, siginfo_t* info, void*) {
    // A closed pipe or a file size limit met by the tool's own write fails that write (EPIPE,
    // EFBIG), which says what was written; only the same signal sent from outside ends the tool.
    if ((signal == SIGPIPE || signal == SIGXFSZ) && info != nullptr && info->si_code == SI_USER &&
        info->si_pid == ::getpid()) {
        return;
    }
    const int cause = errno;
    removeAll();
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    errno = cause; // a fault signal returns to its instruction, which raises it again
}

/// A free slot holding its own descriptor of `folder`; -1, with errno set, when none is free or
/// the descriptor cannot be duplicated.
int reserve(int folder) {
    for (int index = 0; index < slotCount; ++index) {
        if (slots[index].folder < 0) {
            slots[index].folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
            return slots[index].folder >= 0 ? index : -1;
        }
    }
    errno = EMFILE;
    return -1;
}

/// Frees a slot whose file is gone or was never made, keeping errno.
void freeSlot(int index) {
    const int cause = errno;
    slots[index].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ::close(std::exchange(slots[index].folder, -1));
    errno = cause;
}

/// Writes into the slot a hidden name unique to this process and moment: the prefix and three
/// numbers, well within the slot.
void nameSlot(Slot& slot, unsigned attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::snprintf(slot.name, nameBytes, ".%s.%d.%ld.%u.tmp", prefix, ::getpid(), now.tv_nsec, attempt);
}

/// Tries fresh names in `folder` until `make` makes a file under one; returns its slot, now in
/// use, or -1 with errno set when `make` failed otherwise than with EEXIST.
template <typename Make> int claim(int folder, Make make) {
    const SignalsHeld held;
    const int index = reserve(folder);
    if (index < 0) {
        return -1;
    }
    for (unsigned attempt = 0; attempt < attemptsPerName; ++attempt) {
        nameSlot(slots[index], attempt);
        if (make(slots[index].name)) {
            slots[index].used = 1;
            return index;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    freeSlot(index);
    return -1;
}

} // namespace

void StagingName::install(std::string_view tool) {
    const std::size_t length = std::min(tool.size(), prefixBytes - 1);
    std::memcpy(prefix, tool.data(), length);
    prefix[length] = '\0';
    struct sigaction action {};
    action.sa_sigaction = removeStagingAndDie;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_mask = handledSet();
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction current {};
        if (sigismember(&action.sa_mask, signal) == 1 && ::sigaction(signal, nullptr, &current) == 0 &&
            current.sa_handler != SIG_IGN) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

StagingName StagingName::create(int folder, FileDescriptor& file, mode_t mode) {
    const int index = claim(folder, [&](const char* name) {
        file =
            FileDescriptor(::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        return file.valid();
    });
    return index >= 0 ? StagingName(index) : StagingName();
}

StagingName StagingName::link(int file, int folder) {
    const int index = claim(folder, [&](const char* name) { return linkAs(file, folder, name); });
    return index >= 0 ? StagingName(index) : StagingName();
}

bool StagingName::linkAs(int file, int folder, const char* name) {
    // AT_EMPTY_PATH needs a capability that root has; /proc serves everyone else.
    const std::string viaProc = "/proc/self/fd/" + std::to_string(file);
    return ::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST && ::linkat(AT_FDCWD, viaProc.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0);
}

StagingName::~StagingName() {
    remove();
}

StagingName::StagingName(StagingName&& other) noexcept : slot(std::exchange(other.slot, -1)) {}

StagingName& StagingName::operator=(StagingName&& other) noexcept {
    if (this != &other) {
        remove();
        slot = std::exchange(other.slot, -1);
    }
    return *this;
}

bool StagingName::renameOver(const char* target) {
    const SignalsHeld held;
    if (::renameat(slots[slot].folder, slots[slot].name, slots[slot].folder, target) != 0) {
        return false;
    }
    forget();
    return true;
}

bool StagingName::remove() {
    if (!held()) {
        return true;
    }
    const SignalsHeld held;
    const bool removed = ::unlinkat(slots[slot].folder, slots[slot].name, 0) == 0 || errno == ENOENT;
    forget();
    return removed;
}

void StagingName::forget() {
    freeSlot(std::exchange(slot, -1));
}

} // namespace Korvane::Tavrosk
