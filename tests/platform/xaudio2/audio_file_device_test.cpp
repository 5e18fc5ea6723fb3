// The audio file device's hold on the descriptor it is handed: it closes that one, once,
// whatever libsndfile makes of it, and nothing else of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/xaudio2/platform_audio.h"
#include "tests/support/descriptor_watch.h"

namespace {

// libsndfile closes a descriptor that it refuses (a pipe for a container that must seek
// back to its header) even when told to leave it open. The device closed it again
// afterwards, and so closed whatever another thread had opened under that number in
// between: in the player, the audio server's connection, whose library then aborted the
// process. A thread here keeps opening and checking a descriptor of its own beside
// many refused starts; it must never find its descriptor closed under it, and the
// refused starts must leave no descriptor behind.
TEST(AudioFileDevice, ARefusedPipeIsClosedOnceAndNothingElse)
{
    char dir[] = "/tmp/sonvelt-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/out.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so a writer opens at once
    ASSERT_GE(reader, 0);

    const std::size_t before = sonvelt::testing::openDescriptors();
    sonvelt::testing::DescriptorWatch watch;
    constexpr int kStarts = 20000;
    int refused = 0;
    for (int i = 0; i < kStarts; ++i) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        char error[256] = "";
        if (!SonveltUseAudioFileDevice(writer, "out.wav", SF_FORMAT_WAV, 48000, 2, error, sizeof error))
            ++refused;
    }
    watch.stop();

    EXPECT_EQ(refused, kStarts) << "a pipe cannot take a WAV file, whose header is written last";
    EXPECT_GT(watch.rounds(), 0u);
    EXPECT_EQ(watch.closedUnderIt(), 0u) << "a descriptor of another thread was closed under it";
    EXPECT_EQ(sonvelt::testing::openDescriptors(), before) << "refused starts left descriptors open";
    ::close(reader);
    ::unlink(fifo.c_str());
    ::rmdir(dir);
}

}  // namespace
