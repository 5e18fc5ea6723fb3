// GoogleTest assertions over the test host's ledger, for test executables only (the
// test host library itself does not link GoogleTest). Call them from the test thread
// once the plug-in's threads are quiet, e.g. EXPECT_TRUE(EveryBufferReleasedExactlyOnce(ledger)).
#pragma once

#include <gtest/gtest.h>

#include "host/testing/test_host.h"

namespace sonvelt::testing {

// In a test program, a call the host contract does not allow fails the running test
// (from whichever thread the plug-in made it); installed when the program starts.
inline void failTheRunningTest(const char* call)
{
    ADD_FAILURE() << "the plug-in called " << call << ", which the host contract does not allow";
}
inline const ContractFaultHandler kTestHostFaultHandlerBefore = setContractFaultHandler(failTheRunningTest);

inline ::testing::AssertionResult EveryBufferReleasedExactlyOnce(const BufferLedger& ledger)
{
    const std::string faults = ledger.releaseFaults();
    if (faults.empty())
        return ::testing::AssertionSuccess() << ledger.size() << " buffer(s) each released exactly once";
    return ::testing::AssertionFailure() << "buffers not given back exactly once:\n" << faults;
}

inline ::testing::AssertionResult NoBufferMisused(const BufferLedger& ledger)
{
    const std::string faults = ledger.misuseFaults();
    if (faults.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "buffers misused:\n" << faults;
}

// `buffer` was released `times` times in all and never misused.
inline ::testing::AssertionResult ReleasedTimes(const TestMediaBuffer& buffer, int times)
{
    const std::vector<std::string> misuse = buffer.misuse();
    if (buffer.releases() == times && misuse.empty())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << buffer.describe() << ": released " << buffer.releases() << " time(s), expected " << times;
    for (const std::string& m : misuse)
        failure << "; " << m;
    return failure;
}

}  // namespace sonvelt::testing
