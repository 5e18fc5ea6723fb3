// Settings and properties: the Setting record's texts and their ownership, PropertyValue
// payloads, and the zeroed AudioProperties.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "framework/property_value.h"

namespace {

using QAV::PropertyKind;
using QAV::PropertyValue;
using QAV::StandardAllocator;
using QAV::StandardString;

// Records the blocks it is given back, in order, and frees them as the default
// allocator would (storage from the free store).
class RecordingAllocator : public StandardAllocator<char> {
public:
    // The count goes up before the request is forwarded, so a request that throws is counted too.
    char* allocate(std::uint32_t count) override
    {
        ++allocations;
        return StandardAllocator<char>::allocate(count);
    }
    void free(char* storage) override
    {
        // The address is noted before the block goes back. Tests may compare these pointers but
        // must not read through them, since the storage is gone.
        freed.push_back(storage);
        StandardAllocator<char>::free(storage);
    }
    int allocations = 0;
    std::vector<char*> freed;
};

// The arguments are built under a recording allocator, while the fields have to end up under the
// default one. The constructor therefore has to copy the texts and cannot adopt the blocks it is
// passed.
TEST(Setting, FieldsAreDefaultAllocatorCopiesAndTheArgumentsAreReleased)
{
    RecordingAllocator mine;
    QAV::Setting setting(2, StandardString<char>("Output", &mine), StandardString<char>("Volume", &mine));
    EXPECT_EQ(setting.domain, 2);
    EXPECT_EQ(setting.category.str(), "Output");
    EXPECT_EQ(setting.name.str(), "Volume");
    EXPECT_EQ(setting.category.allocator, StandardAllocator<char>::defaultAllocator());
    EXPECT_EQ(setting.name.allocator, StandardAllocator<char>::defaultAllocator());
    // One request for each of the two arguments. A third would mean that a field's copy was also
    // made through the caller's allocator.
    EXPECT_EQ(mine.allocations, 2);
    EXPECT_EQ(mine.freed.size(), 2u) << "both by-value arguments are released once the setting is built";
}

TEST(Setting, NullCategoryIsEmptyAndEqualsTheEmptyText)
{
    // The two categories differ in storage but not in meaning: the null one holds no block at all,
    // while the empty text compares as equal to it.
    const QAV::Setting fromNull(2, nullptr, "Maximum");
    const QAV::Setting fromEmpty(2, "", "Maximum");
    EXPECT_EQ(fromNull.category.data, nullptr);
    EXPECT_EQ(fromNull.category.length, 0u);
    EXPECT_TRUE(fromNull.category == fromEmpty.category);
    EXPECT_EQ(fromNull.name.str(), "Maximum");
}

TEST(Setting, DestructionGivesNameThenCategoryBackOnceEach)
{
    // Declared outside the inner block so that it outlives the setting, whose destructor calls
    // back into it.
    RecordingAllocator observer;
    char* nameBlock = nullptr;
    char* categoryBlock = nullptr;
    {
        QAV::Setting setting(2, "Channels", "Maximum");
        // The texts came from the default allocator; the observer frees as it would and
        // records which block comes back when.
        setting.category.allocator = &observer;
        setting.name.allocator = &observer;
        // Both addresses have to be taken while the setting is alive, because its destructor ends
        // the fields they are read from.
        nameBlock = setting.name.data;
        categoryBlock = setting.category.data;
    }
    const std::vector<char*> expected = {nameBlock, categoryBlock};
    // Comparing whole vectors checks the order as well as the count: a block freed twice, missed
    // or freed too early all make them differ.
    EXPECT_EQ(observer.freed, expected);
}

TEST(Setting, DestroyedThroughItsPolymorphicBase)
{
    // The record is polymorphic: a host may derive its own record from it and destroy
    // that through a Setting pointer; the whole object goes, texts included.
    static_assert(std::has_virtual_destructor_v<QAV::Setting>);
    // The derived destructor reports through a pointer, because the object's own members cannot be
    // read after the delete. The flag has to outlive the object.
    struct HostSetting : QAV::Setting {
        HostSetting(bool* destroyed) : QAV::Setting(2, "Output", "Volume"), destroyed_(destroyed) {}
        ~HostSetting() override { *destroyed_ = true; }
        bool* destroyed_;
    };
    RecordingAllocator observer;
    bool derivedDestroyed = false;
    QAV::Setting* setting = new HostSetting(&derivedDestroyed);
    setting->category.allocator = &observer;
    setting->name.allocator = &observer;
    // Built before the delete, while the two data pointers can still be read.
    const std::vector<char*> expected = {setting->name.data, setting->category.data};
    delete setting;
    EXPECT_TRUE(derivedDestroyed) << "the derived part's destructor ran";
    EXPECT_EQ(observer.freed, expected) << "both texts given back, name then category";
}

TEST(PropertyValue, NewValueIsZero)
{
    const PropertyValue value;
    EXPECT_EQ(value.kind, 0);
    EXPECT_EQ(value.payload.raw, 0u);
}

TEST(PropertyValue, UInt8Of250ReadsAs250)
{
    PropertyValue value;
    value.setKind(PropertyKind::UInt8);
    value.payload.u8 = 250;
    EXPECT_TRUE(value.is(PropertyKind::UInt8));
    EXPECT_FALSE(value.is(PropertyKind::Int32));
    // Widened to int so that a failure prints a number and not a character. A signed payload byte
    // would also show here, as -6 and not 250.
    const int read = value.payload.u8;
    EXPECT_EQ(read, 250);
    unsigned char firstByte;
    // This fixes the layout as well as the value: the payload has to begin 8 bytes into the
    // object. Moving or resizing what precedes it breaks this check.
    std::memcpy(&firstByte, reinterpret_cast<const unsigned char*>(&value) + 8, 1);
    EXPECT_EQ(firstByte, 250) << "stored at the start of the payload";
}

TEST(PropertyValue, Int32IsStoredAtThePayloadsStart)
{
    PropertyValue value;
    value.setKind(PropertyKind::Int32);
    value.payload.i32 = -2;
    std::int32_t read;
    // Copying the four bytes out avoids reading an integer through a pointer of another type. The
    // negative value shows that the sign survives.
    std::memcpy(&read, reinterpret_cast<const unsigned char*>(&value) + 8, 4);
    EXPECT_EQ(read, -2);
}

TEST(PropertyValue, CopiesOfAStringValueShareTheStringAndFreeNothing)
{
    RecordingAllocator observer;
    // The string lives outside the inner block, so when that block ends only the three values die,
    // and a free recorded by then must have come from one of them.
    StandardString<char> text("Audio|Renderer", &observer);
    {
        PropertyValue original;
        original.setKind(PropertyKind::String);
        original.payload.string = &text;
        PropertyValue copy = original;
        PropertyValue assigned;
        // Assignment to an existing value is tried separately from the copy construction above,
        // since the two are different operations.
        assigned = copy;
        EXPECT_EQ(copy.payload.string, &text);
        EXPECT_EQ(assigned.payload.string, &text);
        EXPECT_TRUE(assigned.is(PropertyKind::String));
    }
    // Checked while the string is still alive; its own destructor frees the block later, at the
    // end of the test.
    EXPECT_TRUE(observer.freed.empty());
    EXPECT_EQ(text.str(), "Audio|Renderer");
}

TEST(AudioProperties, NewObjectReadsZeroEvenOnDirtyMemory)
{
    alignas(QAV::AudioProperties) unsigned char storage[sizeof(QAV::AudioProperties)];
    // The non-zero fill makes a forgotten member visible: a 32-bit field that the constructor
    // skipped would read 0xABABABAB and not 0.
    std::memset(storage, 0xAB, sizeof storage);
    auto* properties = new (storage) QAV::AudioProperties;  // default-initialised: no zeroing by the language
    EXPECT_EQ(properties->sampleRate, 0u);
    EXPECT_EQ(properties->channels, 0u);
    EXPECT_EQ(properties->bitsPerSample, 0u);
    // The object sits in a local array, so its destructor is called by hand; a delete would try to
    // free stack memory.
    properties->~AudioProperties();

    QAV::Properties* asBase = new QAV::AudioProperties();
    EXPECT_NE(dynamic_cast<QAV::AudioProperties*>(asBase), nullptr);
    delete asBase;
}

}  // namespace
