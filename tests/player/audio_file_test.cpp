// The player's check of what it is asked to play, on its own: a file that is not audio
// is refused, and the descriptor opened for the check is closed once, and nothing else
// of the process with it.
#include "host/player/audio_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/descriptor_watch.h"

namespace {

// libsndfile owns the descriptor it is handed and closes it when it refuses the file.
// The check closed it again, and so closed whatever another thread had opened under
// that number in between: in a playlist with a picture or a text among the sounds,
// the audio server's connection, whose library then aborted the player. A thread here
// keeps opening and checking a descriptor of its own beside many refused checks; it
// must never find its descriptor closed under it, and the checks must leave none open.
TEST(AudioFileCheck, ARefusedFileIsClosedOnceAndNothingElse)
{
    char dir[] = "/tmp/sonvelt-check-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string text = std::string(dir) + "/notes.txt";
    std::ofstream(text) << "not a sound, only words\n";

    const std::size_t before = sonvelt::testing::openDescriptors();
    sonvelt::testing::DescriptorWatch watch;
    constexpr int kChecks = 30000;
    int refused = 0;
    std::string error;
    for (int i = 0; i < kChecks; ++i)
        if (sonvelt::player::AudioFile::check(text, error) == nullptr)
            ++refused;
    watch.stop();

    EXPECT_EQ(refused, kChecks);
    EXPECT_NE(error.find("not an audio file this player reads"), std::string::npos) << error;
    EXPECT_GT(watch.rounds(), 0u);
    EXPECT_EQ(watch.closedUnderIt(), 0u) << "a descriptor of another thread was closed under it";
    EXPECT_EQ(sonvelt::testing::openDescriptors(), before) << "refused checks left descriptors open";
    ::unlink(text.c_str());
    ::rmdir(dir);
}

}  // namespace
