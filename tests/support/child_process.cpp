#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro::test {

Child SpawnChild(std::vector<std::string> argv, const std::function<bool(const std::string&)>& ready,
                 std::chrono::milliseconds limit) {
    Child c;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return c;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return c;
    }
    // Built before the fork: the child of a process with other threads must not allocate (a
    // lock another thread held at the fork stays locked in the child, which then hangs).
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.pid = pid;
    c.stdinFd = in[1];
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready(c.output)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        auto n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        c.output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    return c;
}

void EndChild(Child& child) {
    if (child.stdinFd >= 0) close(child.stdinFd);
    child.stdinFd = -1;
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        int status = 0;
        waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
}

}  // namespace tavro::test
