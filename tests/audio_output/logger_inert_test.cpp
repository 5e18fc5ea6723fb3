// Without a logging library on the loader's search, create and destroy still log: the
// facade is bound to nothing and every log call is a no-op.
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "tests/audio_output/fixture.h"

namespace sonvelt::testing {
namespace {

TEST_F(AudioOutputTest, LoggingIsInertWithoutTheLibrary)
{
    QAV::Logger* logger = QAV::Logger::instance();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->impl, nullptr) << "this executable's search path holds no logging library";
    EXPECT_EQ(QAV::Logger::instance(), logger);
    logger->write("Rendering", "test", __LINE__, "%s %d", "ignored", 1);
    EXPECT_FALSE(component()->create(nullptr));
    EXPECT_TRUE(component()->create(&host));
    EXPECT_TRUE(component()->destroy());
}

}  // namespace
}  // namespace sonvelt::testing
