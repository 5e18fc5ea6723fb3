// Waiting in tests for something that other threads (the renderer's feeder, the audio
// engine, a server) bring about in real time. Called from the test's thread.
#pragma once

#include <chrono>
#include <thread>

namespace sonvelt::testing {

// Polls `done` every millisecond until it holds or `limit` has passed; answers whether
// it held. The caller asserts on the answer, so a wait that runs out names its test.
template <class Condition>
bool waitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sonvelt::testing
