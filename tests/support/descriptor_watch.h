// Watching a process's file descriptors in tests: how many are open, and whether code
// under test closes a descriptor that is not its own. Header-only; the test's thread
// constructs and reads a DescriptorWatch, its own thread does the watching.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace sonvelt::testing {

// The descriptors the process has open now.
inline std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A thread that keeps opening /dev/null, checking the descriptor and closing it, until
// stop(). A close of the same number elsewhere in the process (a double close, which
// hits whatever was opened under the number in between) shows as a failed check or a
// failed close of its own, counted in closedUnderIt().
class DescriptorWatch {
public:
    DescriptorWatch()
        : thread_([this] {
              while (!stop_.load()) {
                  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                  if (fd < 0)
                      continue;
                  struct stat st {};
                  if (::fstat(fd, &st) != 0)
                      closedUnderIt_.fetch_add(1);
                  if (::close(fd) != 0)
                      closedUnderIt_.fetch_add(1);
                  rounds_.fetch_add(1);
              }
          })
    {
    }
    ~DescriptorWatch() { stop(); }
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    unsigned closedUnderIt() const { return closedUnderIt_.load(); }
    unsigned rounds() const { return rounds_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> closedUnderIt_{0}, rounds_{0};
    std::thread thread_;  // last: starts once the counters exist
};

}  // namespace sonvelt::testing
