// SPDX-License-Identifier: Apache-2.0
/// The widths every file system call of the tools relies on, checked where the code is compiled.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// A 32-bit off_t cannot name a position past 2 GiB, and a 32-bit time_t no date after January
// 2038: examining such a file fails (EOVERFLOW) and the tools would misjudge it. The build gives
// every target 64-bit widths (cmake/BuildFlags.cmake); a compiler or toolchain that does not must
// stop here rather than produce such a tool.
static_assert(sizeof(off_t) == 8, "off_t must have 64 bits (-D_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "time_t must have 64 bits (-D_TIME_BITS=64)");
static_assert(sizeof(timespec::tv_sec) == 8, "struct stat's times must have 64 bits");
