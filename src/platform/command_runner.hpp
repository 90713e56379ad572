// Runs external commands with captured output. Everything that shells out goes through this seam
// so the command text and output parsing can be tested on any platform with the fake.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavro::platform {

struct CommandResult {
    int exitStatus = 0;   // the exit status; 128 + signal when killed by a signal
    std::string output;   // standard output and standard error, interleaved as written
};

// "program arg1 arg2", for logs and tests; not a command line anything re-parses.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Fails only when the command cannot be started or waited for; a non-zero exit status is a
    // result, not an error.
    virtual Result<CommandResult> Run(const std::string& program,
                                      const std::vector<std::string>& args) = 0;
    // The same with `input` as the command's standard input: a script or a rule set handed to a
    // tool that reads one, never through a shell.
    virtual Result<CommandResult> RunWithInput(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::string_view input) = 0;
};

// fork/exec without a shell: arguments are never re-parsed.
class PosixCommandRunner : public CommandRunner {
public:
    Result<CommandResult> Run(const std::string& program,
                              const std::vector<std::string>& args) override;
    Result<CommandResult> RunWithInput(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::string_view input) override;

private:
    Result<CommandResult> spawn(const std::string& program, const std::vector<std::string>& args,
                                const std::string_view* input);
};

CommandRunner& DefaultCommandRunner();

// Records every command and replays scripted results in order; an unscripted command answers
// with `fallback`.
class FakeCommandRunner : public CommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        std::string input;  // standard input; empty for Run
        std::string Line() const;  // "program arg1 arg2"
    };
    using Responder = std::function<Result<CommandResult>(const Call&)>;

    Result<CommandResult> Run(const std::string& program,
                              const std::vector<std::string>& args) override;
    Result<CommandResult> RunWithInput(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::string_view input) override;

    // Answers the next call whose line starts with `prefix`.
    void Expect(std::string prefix, Result<CommandResult> result);
    void SetResponder(Responder r);
    std::vector<Call> Calls() const;
    std::vector<std::string> Lines() const;

    Result<CommandResult> fallback = CommandResult{};

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::deque<std::pair<std::string, Result<CommandResult>>> scripted_;
    Responder responder_;
};

}  // namespace tavro::platform
