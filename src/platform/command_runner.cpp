#include "platform/command_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavro::platform {

Result<CommandResult> PosixCommandRunner::Run(const std::string& program,
                                              const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return failf("exec: \"{}\": {}", program, std::strerror(rc));
    }

    CommandResult result;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return failf("wait: {}", std::strerror(errno));
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

CommandRunner& DefaultCommandRunner() {
    static PosixCommandRunner runner;
    return runner;
}

std::string FakeCommandRunner::Call::Line() const {
    std::string line = program;
    for (const auto& a : args) {
        line += ' ';
        line += a;
    }
    return line;
}

Result<CommandResult> FakeCommandRunner::Run(const std::string& program,
                                             const std::vector<std::string>& args) {
    Call call{program, args};
    Responder responder;
    {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
        std::string line = call.Line();
        for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
            if (line.starts_with(it->first)) {
                auto r = std::move(it->second);
                scripted_.erase(it);
                return r;
            }
        }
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
