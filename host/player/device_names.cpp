/*
 * One worker thread sleeps until a look-up is requested or a stop is flagged, describes the output
 * device with the mutex released, then publishes the name together with a raised count by which
 * callers recognise a new answer.
 */
#include "device_names.h"

#include <chrono>

#include "platform/xaudio2/platform_audio.h"

namespace sonvelt::player {

DeviceNames::DeviceNames() : state_(std::make_shared<State>()), worker_(&DeviceNames::run, state_) {}

DeviceNames::~DeviceNames()
{
    // Read under the lock that sets stop: a worker that is not busy then sees stop before any
    // request and returns, so the join is short.
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        busy = state_->busy;
    }
    state_->wake.notify_all();
    if (busy)
        worker_.detach();  // stuck in the server: it ends with the process
    else
        worker_.join();
}

void DeviceNames::request()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->requested = true;
    }
    state_->wake.notify_all();
}

std::string DeviceNames::latest(unsigned* finished) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (finished != nullptr)
        *finished = state_->finished;
    return state_->name;
}

bool DeviceNames::pending() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requested || state_->busy;
}

void DeviceNames::run(std::shared_ptr<State> state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
        state->wake.wait(lock, [&] { return state->requested || state->stop; });
        if (state->stop)
            return;
        // Cleared before the look-up, so a request arriving during it causes another round.
        state->requested = false;
        state->busy = true;
        lock.unlock();
        char name[256];
        SonveltDescribeOutputDevice(name, sizeof(name));
        lock.lock();
        state->busy = false;
        state->name = name;
        ++state->finished;
    }
}

}  // namespace sonvelt::player
