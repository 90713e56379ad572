// Test peers run as child processes: standard input is a pipe the child can watch to end with
// its parent (a test that dies takes its peers along), and standard output is read until the
// child says it is ready.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavro::test {

struct Child {
    pid_t pid = -1;
    int stdinFd = -1;
    std::string output;  // what it printed up to the point it was ready (or gave up)
};

// Runs argv[0] (searched on PATH when it has no '/') and reads its output until `ready` holds
// for all of it, the child closes its output, or `limit` passes. The caller checks `ready`
// again on `output` and ends the child with EndChild either way.
Child SpawnChild(std::vector<std::string> argv, const std::function<bool(const std::string&)>& ready,
                 std::chrono::milliseconds limit);
// Closes its input, sends SIGTERM and waits for it.
void EndChild(Child& child);

}  // namespace tavro::test
