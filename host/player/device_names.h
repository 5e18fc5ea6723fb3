// The name of the output device, looked up off the control thread: asking the sound
// server can take seconds when it hangs, and the control thread must answer keys and
// signals at once whatever the server does.
// Threads: request and latest on the control thread; the look-ups on a worker thread of
// this class. The worker's state is shared with the thread (a look-up stuck in a hung
// server may outlive this object: the worker is then left to finish on its own).
// Locks: State::mutex guards every field of State.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sonvelt::player {

class DeviceNames {
public:
    DeviceNames();
    ~DeviceNames();
    DeviceNames(const DeviceNames&) = delete;
    DeviceNames& operator=(const DeviceNames&) = delete;

    // Asks for a fresh look-up (several requests before it runs make one).
    void request();
    // The newest name found and how many look-ups have finished; never blocks on the
    // server.
    std::string latest(unsigned* finished = nullptr) const;
    // Whether a requested look-up has not finished yet.
    bool pending() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool requested = false;
        bool busy = false;
        bool stop = false;
        unsigned finished = 0;
        std::string name;
    };
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace sonvelt::player
