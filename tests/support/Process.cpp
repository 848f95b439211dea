// SPDX-License-Identifier: Apache-2.0
#include "support/Process.h"

#include "support/TestData.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child with posix_spawnp, collects what it writes through two pipes and turns its end
// into one status number. runVerify and runPack only build an argument vector and hand it to
// runProcess, which does the rest. The order there matters: the descriptors and signal actions are
// set up, the child is spawned, this process gives up its writing ends, the optional callback
// runs, drain empties the pipes, and the child is waited for last.
extern char** environ;

namespace spkg_test {
namespace {

// Owns both ends of a pipe, with -1 marking an end that is already closed, so closing twice does
// nothing and the destructor can follow an early close. Pass it by reference: a copy would close
// the same descriptor numbers again.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of the child; the copies that adddup2 makes at
        // 1 and 2 do not carry the flag and stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

// Reads both pipes until each reaches end of file, so that neither child stream can block.
void drain(Pipe& out, Pipe& err, ProcessResult& result) {
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // A reading end closed beforehand is -1: poll skips it and it is not counted, so with
    // stdoutClosedPipe the loop waits for standard error alone.
    int open = (out.read >= 0 ? 1 : 0) + (err.read >= 0 ? 1 : 0);
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a writer's hangup may arrive as POLLHUP
            // alone, and only the read returning 0 ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) {
        throw std::runtime_error("runProcess: empty argument vector");
    }
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.stdoutFile) {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutFile->c_str(), options.stdoutFileFlags,
                                         0644);
    } else if (options.stdoutClosedPipe) {
        // With no reader left before the child starts, its first write to standard output meets a
        // broken pipe.
        out.closeRead();
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    // File actions run in the order added, so a relative stdoutFile is opened from this process's
    // folder, before the change of directory.
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        // The pointers borrow from argv, which outlives the spawn; the null added below ends the
        // array, as exec requires.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Every tool starts as a shell's foreground command would: default signal actions and none
    // blocked, whatever the test runner inherited (a background job ignores SIGINT and SIGQUIT);
    // only the signals asked for are ignored, as the child inherits them from this process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    std::vector<struct sigaction> previous(options.ignoredSignals.size());
    for (std::size_t i = 0; i < options.ignoredSignals.size(); ++i) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(options.ignoredSignals[i], &ignore, &previous[i]);
        // A signal left in this set would be reset to its default action in the child, undoing the
        // ignore it is meant to inherit.
        sigdelset(&all, options.ignoredSignals[i]);
    }
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    for (std::size_t i = 0; i < options.ignoredSignals.size(); ++i) {
        ::sigaction(options.ignoredSignals[i], &previous[i], nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted. The signal actions
    // are already restored by now, on failure too.
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // While this process held a writing end, the pipe would never reach end of file and drain
    // would wait for ever.
    out.closeWrite();
    err.closeWrite();
    if (options.whileRunning) {
        options.whileRunning(pid);
    }
    ProcessResult result;
    // Reading comes before waiting: a child blocked on a full pipe could not exit.
    drain(out, err, result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProcessResult runVerify(const std::vector<std::string>& args, const ProcessOptions& options) {
    std::vector<std::string> argv = verifyCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, options);
}

ProcessResult runPack(const std::vector<std::string>& args, const ProcessOptions& options,
                      const std::vector<std::string>& environment) {
    std::vector<std::string> argv;
    // Going through env changes variables for the tool alone, not for the test process: {"A=1"}
    // yields env A=1, the tool, then its arguments.
    if (!environment.empty()) {
        argv.push_back("env");
        argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.push_back(packTool().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, options);
}

} // namespace spkg_test
