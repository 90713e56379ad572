// What the virtual resolver refused or dropped, counted for the logs and the tests: every input
// it distrusts ends in one of these, never in a crash or a hang.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavro::dns {

struct Counters {
    std::atomic<std::uint64_t> badQueries{0};      // a client's query that does not parse
    std::atomic<std::uint64_t> badAnswers{0};      // an upstream datagram that does not parse
    std::atomic<std::uint64_t> forgedAnswers{0};   // wrong source, socket or question
    std::atomic<std::uint64_t> unknownIds{0};      // no query in flight with that id
    std::atomic<std::uint64_t> refused{0};         // too many queries in flight
    std::atomic<std::uint64_t> repliesDropped{0};  // a client's reply queue was full
    std::atomic<std::uint64_t> tcpRetries{0};      // truncated answers asked again over TCP
};

}  // namespace tavro::dns
