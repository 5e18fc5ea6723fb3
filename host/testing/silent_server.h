// A Unix socket that accepts every connection and never reads or answers: a sound
// server that has hung. Point PULSE_SERVER at address() to have every connect attempt
// wait for its timeout. Header-only, for tests and benchmarks. The constructing thread
// owns the object; a thread of its own accepts, and `lock_` guards the connections.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonvelt::testing {

class SilentServer {
public:
    SilentServer()
    {
        char pattern[] = "/tmp/sonvelt-silent-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        directory_ = pattern;
        path_ = directory_ + "/native";
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0)
            return;
        accepter_ = std::thread([this] {
            for (;;) {
                const int connection = accept(listener_, nullptr, nullptr);
                if (connection < 0)
                    return;  // the listener was shut down
                std::lock_guard<std::mutex> guard(lock_);
                connections_.push_back(connection);  // held open, never read or written
            }
        });
        ready_ = true;
    }
    ~SilentServer()
    {
        if (listener_ >= 0) {
            shutdown(listener_, SHUT_RDWR);
            close(listener_);
        }
        if (accepter_.joinable())
            accepter_.join();
        for (int c : connections_)
            close(c);
        if (!path_.empty())
            unlink(path_.c_str());
        if (!directory_.empty())
            rmdir(directory_.c_str());
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool ready() const { return ready_; }
    std::string address() const { return "unix:" + path_; }
    std::size_t accepted()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return connections_.size();
    }

private:
    std::string directory_, path_;
    int listener_ = -1;
    bool ready_ = false;
    std::thread accepter_;
    std::mutex lock_;
    std::vector<int> connections_;  // guarded by lock_
};

}  // namespace sonvelt::testing
