/*
 * Starts programs directly from an argument list, without a shell, and collects their output and
 * exit status; a scripted fake offers the same calls and records them. Run and RunWithInput share
 * spawn, which sets up the pipes, starts the child, moves data both ways in one poll loop and then
 * waits for the child. A program that runs but exits with an error is still a successful result,
 * so callers must check exitStatus.
 */
#include "platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavro::platform {

namespace {

// A write to a pipe whose reader is gone raises SIGPIPE, which ends a process that has not
// ignored it. The signal is held back for this thread during the write and a pending one is
// taken away, so the caller sees EPIPE whatever the process's disposition.
ssize_t writeWithoutSigpipe(int fd, std::string_view data) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t n = ::write(fd, data.data(), data.size());
    int err = errno;
    if (n < 0 && err == EPIPE) {
        // A zero timeout takes a signal that is already pending or returns at once. Left pending,
        // it would be delivered as soon as the old mask is restored.
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls above may change errno, and the caller needs the value from the write to tell
    // EAGAIN from a real failure.
    errno = err;
    return n;
}

}  // namespace

Result<CommandResult> PosixCommandRunner::Run(const std::string& program,
                                              const std::vector<std::string>& args) {
    return spawn(program, args, nullptr);
}

Result<CommandResult> PosixCommandRunner::RunWithInput(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       std::string_view input) {
    return spawn(program, args, &input);
}

// Without input the child reads /dev/null. With input, standard input is a pipe written while
// the output is read, so a child that prints before it has read everything cannot deadlock us.
Result<CommandResult> PosixCommandRunner::spawn(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string_view* input) {
    int outfd[2];
    // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by dup2 stay
    // open there. A child that inherited the writing end of its own input would never see that
    // input end.
    if (::pipe2(outfd, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
    int infd[2] = {-1, -1};
    if (input && ::pipe2(infd, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(outfd[0]);
        ::close(outfd[1]);
        return failf("pipe: {}", std::strerror(err));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so the result holds both in the order
    // they were written.
    posix_spawn_file_actions_adddup2(&actions, outfd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outfd[1], STDERR_FILENO);
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, infd[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

    // The pointers borrow from program and args, which outlive the spawn call. The list must end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, and it searches PATH when
    // the name has no slash.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The child has its own copies by now. If the parent kept the writing end of the output pipe
    // open, the read below would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outfd[1]);
    if (input) ::close(infd[0]);
    if (rc != 0) {
        ::close(outfd[0]);
        if (input) ::close(infd[1]);
        return failf("exec: \"{}\": {}", program, std::strerror(rc));
    }

    CommandResult result;
    std::string_view pending = input ? *input : std::string_view();
    int writeFd = input ? infd[1] : -1;
    // Empty input closes the pipe at once, so the child sees end of file instead of waiting for
    // data.
    if (writeFd >= 0 && pending.empty()) {
        ::close(writeFd);
        writeFd = -1;
    }
    // A blocking write of a large input could stall while the child itself is stuck on a full
    // output pipe. The flag affects only this end, so the child's reads still block as usual.
    if (writeFd >= 0) ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    bool reading = true;
    while (reading) {
        // Once writeFd is -1, only the first entry is passed to poll.
        pollfd fds[2] = {{outfd[0], POLLIN, 0}, {writeFd, POLLOUT, 0}};
        if (::poll(fds, writeFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A child that exits without reading everything gets EPIPE here; what it did print
            // is still read below.
            ssize_t n = writeWithoutSigpipe(writeFd, pending);
            // A pipe may take only part: if 4096 of 10000 bytes go through, 5904 stay pending for
            // the next round.
            if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
            // EAGAIN and EINTR leave the pipe open for another try. Any other error, or the end of
            // the input, closes it, and that close is what tells the child its input is complete.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
                ::close(writeFd);
                writeFd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(outfd[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero means every holder of the writing end has closed it. A background process that
            // inherited the child's output keeps this loop going even after the child has exited.
            if (n <= 0) reading = false;
            else result.output.append(buf, static_cast<size_t>(n));
        }
    }
    // Still open when the output ended before all the input was taken; the rest is dropped.
    if (writeFd >= 0) ::close(writeFd);
    ::close(outfd[0]);

    int status = 0;
    // Waiting also reaps the child, so it does not stay behind as a zombie. A signal that
    // interrupts the wait just repeats it.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return failf("wait: {}", std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

CommandRunner& DefaultCommandRunner() {
    static PosixCommandRunner runner;
    return runner;
}

// Arguments are joined without quoting, so one argument "a b" and two arguments "a" and "b" give
// the same line. That suits matching and display, not execution.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) {
        line += ' ';
        line += a;
    }
    return line;
}

std::string FakeCommandRunner::Call::Line() const { return CommandLine(program, args); }

Result<CommandResult> FakeCommandRunner::Run(const std::string& program,
                                             const std::vector<std::string>& args) {
    // Recorded with an empty input, so Calls cannot tell it from RunWithInput given no text.
    return RunWithInput(program, args, {});
}

Result<CommandResult> FakeCommandRunner::RunWithInput(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::string_view input) {
    Call call{program, args, std::string(input)};
    Responder responder;
    {
        std::lock_guard lk(mu_);
        // Recorded before an answer is chosen, so calls that match no script are listed too.
        calls_.push_back(call);
        std::string line = call.Line();
        for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
            // The first matching prefix in the order of Expect wins and is used up. Two entries
            // for "ip route" answer the first and the second such call, so a shorter prefix added
            // earlier hides a longer one until it is spent.
            if (line.starts_with(it->first)) {
                // Moved out first, because the erase destroys the entry.
                auto r = std::move(it->second);
                scripted_.erase(it);
                return r;
            }
        }
        // Copied so that it runs after the lock is released and may itself call Calls or Expect.
        responder = responder_;
    }
    if (responder) return responder(call);
    return fallback;
}

void FakeCommandRunner::Expect(std::string prefix, Result<CommandResult> result) {
    std::lock_guard lk(mu_);
    scripted_.emplace_back(std::move(prefix), std::move(result));
}

void FakeCommandRunner::SetResponder(Responder r) {
    std::lock_guard lk(mu_);
    responder_ = std::move(r);
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::Calls() const {
    // Returns a copy made under the lock, so later calls do not change what the caller holds.
    std::lock_guard lk(mu_);
    return calls_;
}

std::vector<std::string> FakeCommandRunner::Lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.Line());
    return out;
}

}  // namespace tavro::platform
