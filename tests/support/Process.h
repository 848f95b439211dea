// SPDX-License-Identifier: Apache-2.0
/// Runs a program as a child process and captures its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace spkg_test {

struct ProcessResult {
    int status = -1; ///< the exit status; 128 + N when killed by signal N
    std::string out; ///< everything written to standard output (empty when redirected)
    std::string err; ///< everything written to standard error
};

struct ProcessOptions {
    std::optional<std::filesystem::path> workingDirectory;
    /// When set, standard output goes to this file (for instance /dev/full) instead of being captured.
    std::optional<std::filesystem::path> stdoutFile;
    /// How stdoutFile is opened: by default created and truncated; O_RDWR alone opens it as the
    /// shell's `1<>` does.
    int stdoutFileFlags = O_WRONLY | O_CREAT | O_TRUNC;
    /// When true, standard output is a pipe whose reading end is already closed.
    bool stdoutClosedPipe = false;
    /// Called with the process's id once it has started, before its output is read: for a test
    /// that acts on files while the process waits (standard error must not exceed a pipe's buffer
    /// meanwhile).
    std::function<void(pid_t)> whileRunning;
    /// Signals the process starts with ignored, as under nohup or a service manager that ignores
    /// them; every other signal starts with its default action.
    std::vector<int> ignoredSignals;
};

/// Runs argv[0] (searched on PATH when it has no slash) with the arguments, standard input from
/// /dev/null. Throws std::runtime_error when the process cannot be started.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// Runs spkg-verify (verifyCommand()) with the given arguments.
ProcessResult runVerify(const std::vector<std::string>& args, const ProcessOptions& options = {});

/// Runs spkg-pack (packTool()) with the given arguments; under env(1) with `environment` first
/// (NAME=VALUE, or -u NAME) when that is not empty.
ProcessResult runPack(const std::vector<std::string>& args, const ProcessOptions& options = {},
                      const std::vector<std::string>& environment = {});

} // namespace spkg_test
