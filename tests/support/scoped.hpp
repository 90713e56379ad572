// Tests that replace a process-wide hook put it back through these guards, so a failed
// assertion (which leaves the test body early) never leaks the replacement into later tests.
#pragma once

#include <utility>

namespace tavro::test {

// Runs `undo` when the scope ends, whatever way it ends.
template <class Undo>
class [[nodiscard]] Scoped {
public:
    explicit Scoped(Undo undo) : undo_(std::move(undo)) {}
    ~Scoped() { undo_(); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    Undo undo_;
};

// Installs `value` through `exchange` (a setter that returns what it replaced) and installs the
// replaced value again when the scope ends.
template <class Exchange, class Value>
[[nodiscard]] auto ScopedExchange(Exchange exchange, Value value) {
    auto previous = exchange(std::move(value));
    return Scoped([exchange, previous = std::move(previous)]() mutable {
        exchange(std::move(previous));
    });
}

}  // namespace tavro::test
