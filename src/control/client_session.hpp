// One connected control client, as the actions that concern that client alone see it: what it
// asked to have pushed lives exactly as long as its connection.
#pragma once

#include <memory>
#include <string>

namespace tavro::control {

class ClientSession {
public:
    virtual ~ClientSession() = default;

    // Queues one text frame for this client alone; dropped once the client is gone.
    virtual void Push(std::string text) = 0;

    // Keeps `held` for as long as the client stays connected, under `key`: a later Hold with the
    // same key releases the earlier value, and null only releases it. Everything held is
    // released when the client goes away; after that, a new value is released at once.
    virtual void Hold(const std::string& key, std::shared_ptr<void> held) = 0;
};

}  // namespace tavro::control
