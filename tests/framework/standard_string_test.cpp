// StandardAllocator and StandardString: ownership through the carried allocator, the
// edge cases of null and empty texts, equality, and allocation failure.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "framework/standard_string.h"

namespace {

using QAV::StandardAllocator;
using QAV::StandardString;
using Wide = unsigned short;

// Counts every request and release and can be told to fail the next allocation. Storage
// comes from and goes back to the free store, like the default allocator's.
template <class T>
class CountingAllocator : public StandardAllocator<T> {
public:
    // The size is recorded before the failure check, so a refused request still appears in both
    // records. Sizes are in characters, not bytes.
    T* allocate(std::uint32_t count) override
    {
        ++allocations;
        requested.push_back(count);
        if (failNext) {
            // The flag is cleared before the throw, which makes the failure one-shot: the request
            // after it succeeds again unless the test sets the flag anew.
            failNext = false;
            throw std::bad_alloc();
        }
        return StandardAllocator<T>::allocate(count);
    }
    void free(T* storage) override
    {
        freed.push_back(storage);
        StandardAllocator<T>::free(storage);
    }

    int allocations = 0;
    std::vector<std::uint32_t> requested;
    std::vector<T*> freed;
    bool failNext = false;
};

// With null text there is no block, so neither the explicit release nor the destructor that
// follows may reach the allocator.
TEST(StandardString, NullTextHoldsNothingAndReleasesWithoutTheAllocator)
{
    CountingAllocator<char> counting;
    {
        StandardString<char> s(nullptr, &counting);
        EXPECT_EQ(s.data, nullptr);
        EXPECT_EQ(s.length, 0u);
        EXPECT_EQ(s.allocator, &counting);
        s.release();
    }
    EXPECT_EQ(counting.allocations, 0);
    EXPECT_TRUE(counting.freed.empty());
}

TEST(StandardString, DefaultArgumentsUseTheDefaultAllocator)
{
    StandardString<char> narrow;
    StandardString<Wide> wide;
    EXPECT_EQ(narrow.allocator, StandardAllocator<char>::defaultAllocator());
    EXPECT_EQ(wide.allocator, StandardAllocator<Wide>::defaultAllocator());
    // Two calls have to give the same address. Other tests rely on that when they compare a
    // string's allocator with this one.
    EXPECT_EQ(StandardAllocator<char>::defaultAllocator(), StandardAllocator<char>::defaultAllocator());
}

TEST(StandardString, EmptyTextOwnsOneTerminatorAndEqualsANullString)
{
    CountingAllocator<char> counting;
    StandardString<char> empty("", &counting);
    ASSERT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.data[0], '\0');
    EXPECT_EQ(empty.length, 0u);
    // Zero characters plus the terminator make a request of 1. This is what separates an empty
    // text from a null one, which requests nothing.
    EXPECT_EQ(counting.requested, std::vector<std::uint32_t>{1});
    // Tried from both sides, so that equality has to cope with a null pointer as its left and as
    // its right operand.
    EXPECT_TRUE(empty == StandardString<char>());
    EXPECT_TRUE(StandardString<char>() == empty);
}

TEST(StandardString, WideThreeCharacterTextAsksForFourAndCopiesTheTerminator)
{
    CountingAllocator<Wide> counting;
    // 0xFFFF is the largest 16-bit unit and 0x00E9 lies beyond ASCII. Neither may be taken for the
    // end of the text; only the 0 ends it.
    const Wide text[] = {u'S', 0x00E9, 0xFFFF, 0};
    StandardString<Wide> s(text, &counting);
    // The request is 3 characters plus the terminator, counted in units: 4, not the 8 bytes they
    // occupy.
    EXPECT_EQ(counting.requested, std::vector<std::uint32_t>{4});
    ASSERT_EQ(s.length, 3u);
    ASSERT_NE(s.data, text);
    // The loop runs to 4, one past the length, so that the terminator is compared too.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.data[i], text[i]) << "character " << i;
    s.release();
    ASSERT_EQ(counting.freed.size(), 1u);
}

TEST(StandardString, CopiesBelongToTheAllocatorTheyAreGivenNeverTheSources)
{
    CountingAllocator<char> a, b;
    std::vector<char*> aBlocks, bBlocks;
    {
        StandardString<char> source("Volume", &a);
        // An allocator named at the copy is the one used. The plain copy on the next line names
        // none and falls back to the default, whatever the source carries.
        StandardString<char> toB(source, &b);
        StandardString<char> byValue(source);  // what passing by value makes
        EXPECT_EQ(toB.allocator, &b);
        EXPECT_EQ(byValue.allocator, StandardAllocator<char>::defaultAllocator());
        EXPECT_NE(toB.data, source.data);
        EXPECT_NE(byValue.data, source.data);
        EXPECT_EQ(toB.str(), "Volume");
        EXPECT_EQ(byValue.str(), "Volume");
        EXPECT_EQ(a.allocations, 1);
        // "Volume" has 6 characters, so the copy asks for 7.
        EXPECT_EQ(b.requested, std::vector<std::uint32_t>{7});
        // The addresses are saved because the strings die at the end of this block. Afterwards
        // each allocator must have been given back exactly its own one block.
        aBlocks.push_back(source.data);
        bBlocks.push_back(toB.data);
    }
    EXPECT_EQ(a.freed, aBlocks);
    EXPECT_EQ(b.freed, bBlocks);

    StandardString<char> nothing(nullptr, &a);
    StandardString<char> copyOfNothing(nothing, &b);
    EXPECT_EQ(copyOfNothing.data, nullptr);
    EXPECT_EQ(copyOfNothing.length, 0u);
    EXPECT_EQ(b.allocations, 1) << "copying an empty string allocates nothing";
}

TEST(StandardString, AssignmentKeepsTheTargetsAllocator)
{
    CountingAllocator<char> a, b;
    StandardString<char> source("Maximum", &a);
    StandardString<char> target("old", &b);
    // Saved before the assignment replaces it, to show later that the old block went back to the
    // target's allocator.
    char* const oldBlock = target.data;
    target = source;
    EXPECT_EQ(target.allocator, &b);
    EXPECT_EQ(target.str(), "Maximum");
    EXPECT_EQ(b.freed, std::vector<char*>{oldBlock});
    // The single request is the source's own construction; the assignment asked the target's
    // allocator for the new block.
    EXPECT_EQ(a.allocations, 1);
}

TEST(StandardString, EqualityComparesTextsOnly)
{
    CountingAllocator<char> other;
    const StandardString<char> volume("Volume");
    const StandardString<char> copy(volume, &other);
    StandardString<char> truncated("Volume");
    // This makes the recorded length disagree with the text. A comparison that looked at lengths
    // first would see 6 against 3 and call it different from "Vol".
    truncated.data[3] = '\0';  // text "Vol"; length still says 6
    struct Case {
        const char* name;
        StandardString<char> a;
        StandardString<char> b;
        bool equal;
    } cases[] = {
        {"a copy under another allocator", volume, StandardString<char>(copy), true},
        {"lower case", volume, StandardString<char>("volume"), false},
        {"trailing blank", volume, StandardString<char>("Volume "), false},
        {"prefix", volume, StandardString<char>("Volum"), false},
        {"null and empty", StandardString<char>(), StandardString<char>(""), true},
        {"null and text", StandardString<char>(), StandardString<char>("a"), false},
        {"text and null", volume, StandardString<char>(), false},
        {"length plays no part", truncated, StandardString<char>("Vol"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair is compared in both directions, so an equality that merely checked for a
        // prefix would fail on "Volum" against "Volume" one way round.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(StandardString, ReleaseIsHarmlessTwiceAndAlwaysClearsTheLength)
{
    CountingAllocator<char> counting;
    StandardString<char> s("abc", &counting);
    s.release();
    // The first release has to leave a null pointer behind. Otherwise this call, and the
    // destructor after it, would free the same block again.
    s.release();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(counting.freed.size(), 1u);

    StandardString<char> inconsistent(nullptr, &counting);
    // No constructor produces this state in these tests, so it is set by hand: a length without
    // any data. The release must reset the length although there is nothing to free.
    inconsistent.length = 5;
    inconsistent.release();
    EXPECT_EQ(inconsistent.length, 0u);
    EXPECT_EQ(counting.freed.size(), 1u);
}

TEST(StandardString, ConversionToAStandardString)
{
    // A null pointer may not be handed to the std::string constructor, so the conversion has to
    // turn the null case into an empty result itself.
    EXPECT_EQ(QAV::toStdString(StandardString<char>()), "");
    EXPECT_EQ(QAV::toStdString(StandardString<char>("Type")), "Type");
}

TEST(StandardString, AllocationFailureThrowsAndLeavesNothingOwned)
{
    CountingAllocator<char> failing;
    failing.failNext = true;
    // A constructor that throws leaves no object and runs no destructor for it, so an empty list
    // of freed blocks is the right outcome.
    EXPECT_THROW(StandardString<char>("Volume", &failing), std::bad_alloc);
    EXPECT_TRUE(failing.freed.empty());

    const StandardString<char> source("Volume");
    // Set again because the previous throw cleared it. The string built further down as "keep"
    // succeeds for the same reason.
    failing.failNext = true;
    EXPECT_THROW(StandardString<char>(source, &failing), std::bad_alloc);
    EXPECT_EQ(source.str(), "Volume");

    StandardString<char> target("keep", &failing);
    failing.failNext = true;
    // The new block has to be obtained before the old one is released. With the opposite order
    // this failure would leave the target without its text.
    EXPECT_THROW(target = source, std::bad_alloc);
    EXPECT_EQ(target.str(), "keep") << "a failed assignment leaves the target as it was";
    EXPECT_EQ(failing.freed.size(), 0u);
}

TEST(StandardAllocator, WideCountWhoseByteSizeExceeds32BitsFails)
{
    StandardAllocator<Wide>* wide = StandardAllocator<Wide>::defaultAllocator();
    // Each unit takes two bytes: 0x80000000 doubles to 0x100000000, which would wrap to 0 in 32
    // bits, and 0xFFFFFFFF would wrap to 0xFFFFFFFE. Without a check, the caller would get far
    // less storage than it asked for.
    for (std::uint32_t count : {0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        EXPECT_THROW(wide->allocate(count), std::bad_alloc);
    }
    // An ordinary request still works after the two refusals.
    Wide* small = wide->allocate(4);
    ASSERT_NE(small, nullptr);
    wide->free(small);
}

}  // namespace
