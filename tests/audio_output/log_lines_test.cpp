// The log lines of create and destroy, read back from the project's logging library
// writing to a file. Its own executable: the facade binds the library once per process,
// and only this process finds it on the loader's search.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/logger.h"
#include "tests/audio_output/fixture.h"
#include "tests/support/log_lines.h"

namespace sonvelt::testing {
namespace {

using ConfigureFunction = void (*)(const char*);

// The index of the first line holding every one of `parts`, or -1.
long findLine(const std::vector<std::string>& lines, std::initializer_list<const char*> parts)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool all = true;
        for (const char* part : parts)
            all = all && lines[i].find(part) != std::string::npos;
        if (all)
            return long(i);
    }
    return -1;
}

TEST_F(AudioOutputTest, CreateAndDestroyWriteTheirLinesWithTheRenderersTags)
{
    // Configure the library the facade is about to bind (the same loaded instance).
    HMODULE library = LoadLibraryW(u"QAV_Logging.dll");
    ASSERT_NE(library, nullptr) << "libQAV_Logging.so must be on this test's search path";
    auto configure = reinterpret_cast<ConfigureFunction>(GetProcAddress(library, "QAVLog_configure"));
    ASSERT_NE(configure, nullptr);
    const std::string path = ::testing::TempDir() + "sonvelt_audio_output_log_" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    configure(("file=" + path).c_str());

    ASSERT_NE(QAV::Logger::instance()->impl, nullptr);
    EXPECT_FALSE(component()->create(nullptr));  // logged before the host is checked
    EXPECT_TRUE(component()->create(&host));
    EXPECT_TRUE(component()->destroy());
    configure("off");
    FreeLibrary(library);

    const std::vector<std::string> lines = fileLines(path);
    std::remove(path.c_str());
    const long created =
        findLine(lines, {"Rendering QAV::AudioOutput<class QAV::Sonvelt>::create@", ": Audio Output Creation"});
    const long destroyed =
        findLine(lines, {"Rendering QAV::AudioOutput<class QAV::Sonvelt>::destroy@", ": Audio Output Destruction"});
    ASSERT_GE(created, 0) << "no creation line in " << lines.size() << " line(s)";
    ASSERT_GE(destroyed, 0);
    EXPECT_LT(created, destroyed);
    long creations = 0;
    for (const std::string& line : lines)
        creations += line.find("Audio Output Creation") != std::string::npos ? 1 : 0;
    EXPECT_EQ(creations, 2) << "the refused create logs too";
}

}  // namespace
}  // namespace sonvelt::testing
