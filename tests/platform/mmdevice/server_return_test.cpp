// The notification thread's decision on a server that answers again, from the tally of
// the engines' device opens alone (no server needed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/mmdevice/client_notifier.h"
#include "platform/pulse/routing.h"

namespace {

using namespace std::chrono_literals;

// Whether a server that answers again is reported, from the tally of device opens: an
// open that begins shortly after the return and succeeds is an engine that found the
// server by itself (no report, which would rebuild it a second time); with no open at
// all, or one that failed, the return is reported.
TEST(ServerReturnReport, FollowsTheOpensThatBeginAfterTheReturn)
{
    namespace pulse = sonvelt::xaudio2::pulse;
    const std::atomic<bool> cancel{false};
    struct Case {
        const char* what;
        bool open;
        bool succeeds;
        bool reported;
    };
    for (const Case c :
         {Case{"an open that begins 100 ms after and succeeds", true, true, false},
          Case{"an open that begins 100 ms after and fails", true, false, true}, Case{"no open", false, false, true}}) {
        const pulse::OpenTally before = pulse::openTally();
        std::thread host([&] {
            if (!c.open)
                return;
            std::this_thread::sleep_for(100ms);
            pulse::OpenAttempt attempt;
            std::this_thread::sleep_for(30ms);
            attempt.finish(c.succeeds);
        });
        EXPECT_EQ(sonvelt::mmdevice::serverReturnNeedsReport(before, cancel), c.reported) << c.what;
        host.join();
    }
}

}  // namespace
