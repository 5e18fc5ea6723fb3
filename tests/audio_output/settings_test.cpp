// The output settings handler: which settings it obeys, how it reads their values, and
// that everything else leaves the component as it was. Delivered the way a host does,
// through the consumer the component registered at create.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tests/audio_output/fixture.h"

namespace sonvelt::testing {
namespace {

using QAV::PropertyKind;
using QAV::PropertyValue;

// One delivery and the state it must leave behind. Each row states both outcomes, the volume calls
// and the channel limit, so a setting that acts on the wrong target fails just like one that does
// nothing.
struct SettingCase {
    const char* why;
    std::int32_t domain;
    const char* category;
    const char* name;
    std::optional<PropertyKind> kind;  // none: a null value pointer
    // Written through the i32 member even for UInt8 rows. The targets are little-endian, so 0x0102
    // puts byte 02 first and the handler's one-byte read gives 2.
    std::int32_t payload;
    std::vector<std::uint8_t> volumes;  // setVolume calls expected
    std::int32_t maxChannels;           // expected afterwards (starts at 64)
};

// Names the case in test listings and failure messages (not its bytes).
void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.why; }

// GoogleTest builds a new fixture object for each row.
class OutputSettings : public AudioOutputTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(OutputSettings, ChangesOnlyWhatTheSettingNames)
{
    const SettingCase& c = GetParam();
    // The starting limit differs from the 2, 0 and -5 that rows store, so an unwanted write to
    // maxChannels shows up.
    renderer->maxChannels.store(64);
    ASSERT_TRUE(component()->create(&host));
    PropertyValue value;
    // Rows without a kind leave the value untouched, because the delivery below then passes a null
    // pointer instead of it.
    if (c.kind)
        value.setKind(*c.kind);
    value.payload.i32 = c.payload;
    // Many rows expect no change and would also pass if nothing had been delivered, so the host's
    // answer is asserted before the state is examined.
    ASSERT_TRUE(host.changeSetting(c.domain, c.category, c.name, c.kind ? &value : nullptr));
    // Comparing the whole vector checks the number of calls too: {0} demands one call with zero,
    // {} demands no call.
    EXPECT_EQ(record.volumesSeen(), c.volumes);
    EXPECT_EQ(renderer->maxChannels.load(), c.maxChannels);
}

// The refused rows mostly alter one part of an accepted row: its kind, domain or a name. Payloads
// of 50 and 2 make a wrong acceptance visible, as a recorded 50 or as a limit that drops from 64
// to 2.
const SettingCase kSettingCases[] = {
    // Output/Volume: UInt8 values reach setVolume unchanged, unsigned.
    {"volume 50", 2, "Output", "Volume", PropertyKind::UInt8, 50, {50}, 64},
    {"volume 0 mutes", 2, "Output", "Volume", PropertyKind::UInt8, 0, {0}, 64},
    {"volume 200", 2, "Output", "Volume", PropertyKind::UInt8, 200, {200}, 64},
    {"volume 250 is not negative", 2, "Output", "Volume", PropertyKind::UInt8, 250, {250}, 64},
    {"volume reads only the first byte", 2, "Output", "Volume", PropertyKind::UInt8, 0x0102, {2}, 64},
    {"volume as Int32", 2, "Output", "Volume", PropertyKind::Int32, 50, {}, 64},
    {"volume as String", 2, "Output", "Volume", PropertyKind::String, 0, {}, 64},
    {"volume null", 2, "Output", "Volume", std::nullopt, 0, {}, 64},
    // Channels/Maximum: Int32 values replace maxChannels unchanged.
    {"maximum 2", 2, "Channels", "Maximum", PropertyKind::Int32, 2, {}, 2},
    {"maximum 0", 2, "Channels", "Maximum", PropertyKind::Int32, 0, {}, 0},
    {"maximum -5 stored unchanged", 2, "Channels", "Maximum", PropertyKind::Int32, -5, {}, -5},
    {"maximum as UInt8", 2, "Channels", "Maximum", PropertyKind::UInt8, 2, {}, 64},
    {"maximum as WideString", 2, "Channels", "Maximum", PropertyKind::WideString, 0, {}, 64},
    {"maximum null", 2, "Channels", "Maximum", std::nullopt, 0, {}, 64},
    // Mixed-up names.
    {"Output/Maximum Int32", 2, "Output", "Maximum", PropertyKind::Int32, 2, {}, 64},
    {"Output/Maximum UInt8", 2, "Output", "Maximum", PropertyKind::UInt8, 2, {}, 64},
    {"Channels/Volume UInt8", 2, "Channels", "Volume", PropertyKind::UInt8, 50, {}, 64},
    {"Channels/Volume Int32", 2, "Channels", "Volume", PropertyKind::Int32, 2, {}, 64},
    {"Volume/Output swapped", 2, "Volume", "Output", PropertyKind::UInt8, 50, {}, 64},
    // Other domains.
    {"volume domain 1", 1, "Output", "Volume", PropertyKind::UInt8, 50, {}, 64},
    {"maximum domain 1", 1, "Channels", "Maximum", PropertyKind::Int32, 2, {}, 64},
    {"volume domain 3", 3, "Output", "Volume", PropertyKind::UInt8, 50, {}, 64},
    {"maximum domain -2", -2, "Channels", "Maximum", PropertyKind::Int32, 2, {}, 64},
    // Exact, case-sensitive, whole texts.
    {"lower case names", 2, "output", "volume", PropertyKind::UInt8, 50, {}, 64},
    {"lower case name", 2, "Output", "volume", PropertyKind::UInt8, 50, {}, 64},
    {"upper case category", 2, "CHANNELS", "Maximum", PropertyKind::Int32, 2, {}, 64},
    {"trailing blank", 2, "Output ", "Volume", PropertyKind::UInt8, 50, {}, 64},
    {"prefix", 2, "Channels", "Max", PropertyKind::Int32, 2, {}, 64},
    {"null category", 2, nullptr, "Volume", PropertyKind::UInt8, 50, {}, 64},
    {"null name", 2, "Channels", nullptr, PropertyKind::Int32, 2, {}, 64},
    {"empty texts", 2, "", "", PropertyKind::UInt8, 50, {}, 64},
};

// GoogleTest needs unique test names made of letters, digits and underscores. "maximum -5 stored
// unchanged" becomes maximum__5_stored_unchanged, so a new row's text must still differ from the
// others once its punctuation is replaced.
INSTANTIATE_TEST_SUITE_P(AudioOutput, OutputSettings, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& param) {
                             std::string name;
                             // isalnum is undefined for negative arguments, which a plain char can
                             // hold, hence the cast to unsigned char.
                             for (const char* p = param.param.why; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The setVolume hook records its argument before it answers, so the refused call still leaves one
// entry and a retry would leave {70, 70}.
TEST_F(AudioOutputTest, ARefusedVolumeIsNotRetried)
{
    renderer->volumeAnswer = false;
    ASSERT_TRUE(component()->create(&host));
    PropertyValue value;
    value.setKind(PropertyKind::UInt8);
    value.payload.u8 = 70;
    // The delivery must answer true even though setVolume answers false: the refusal is not passed
    // back to the host.
    ASSERT_TRUE(host.changeSetting(2, "Output", "Volume", &value));
    EXPECT_EQ(record.volumesSeen(), std::vector<std::uint8_t>{70});
}

// TestRenderer::Port does not override getProperty, so this reads the limit back through the
// generic port's own code.
TEST_F(AudioOutputTest, TheChannelLimitSettingReachesThePort)
{
    ASSERT_TRUE(component()->create(&host));
    PropertyValue value;
    value.setKind(PropertyKind::Int32);
    value.payload.i32 = 2;
    ASSERT_TRUE(host.changeSetting(2, "Channels", "Maximum", &value));
    PropertyValue out;
    ASSERT_TRUE(renderer->port.getProperty(QAV::PROPERTY_MAX_CHANNELS, &out));
    EXPECT_EQ(out.payload.i32, 2);
}

// Calls the consumer directly, since changeSetting takes a domain and texts and offers no way to
// pass a null setting. The first call carries a valid UInt8 value, so a check for a null value
// alone would not be enough to pass.
TEST_F(AudioOutputTest, ANullSettingIsIgnored)
{
    PropertyValue value;
    value.setKind(PropertyKind::UInt8);
    consumer()->onSettingChanged(nullptr, &value);
    consumer()->onSettingChanged(nullptr, nullptr);
    EXPECT_TRUE(record.volumesSeen().empty());
}

}  // namespace
}  // namespace sonvelt::testing
