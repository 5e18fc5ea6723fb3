// The entry point's calling convention as a 32-bit host relies on it: the C convention,
// in which the caller pushes the two arguments right to left and removes them again
// after the call. On x86-64 both arguments travel in registers and nothing is left on
// the stack to remove, so the tests here are for the 32-bit x86 build only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

#if defined(__i386__)

struct StackCall {
    std::uint32_t result;
    std::int32_t calleeRemoved;  // bytes the callee took off the stack beyond its return address
};

// Calls `entry(host, out)` the way a 32-bit host's compiled call does: the two
// arguments pushed right to left onto a 16-byte aligned stack, then the call; and
// measures how far the stack pointer moved across it. The C convention leaves the
// arguments for the caller (0 bytes); a callee-pops convention takes them (8).
StackCall callWithArgumentsOnTheStack(GetPluginFunction entry, QAV::PluginHost* host, QAV::Plugin** out)
{
    std::uint32_t result = 0;
    std::uintptr_t function = reinterpret_cast<std::uintptr_t>(entry);
    QAV::PluginHost* first = host;
    QAV::Plugin** second = out;
    std::int32_t removed = 0;
    std::uintptr_t saved = 0;
    // esi and edi are kept by every callee; eax, ecx and edx are not (declared outputs).
    asm volatile("movl %%esp, %%esi\n\t"
                 "andl $-16, %%esp\n\t"
                 "subl $8, %%esp\n\t"
                 "pushl %%edx\n\t"  // out
                 "pushl %%ecx\n\t"  // host
                 "movl %%esp, %%edi\n\t"
                 "call *%%eax\n\t"
                 "negl %%edi\n\t"
                 "addl %%esp, %%edi\n\t"  // stack pointer after the call less the one at it
                 "movl %%esi, %%esp\n\t"
                 : "=a"(result), "+c"(first), "+d"(second), "=&D"(removed), "=&S"(saved)
                 : "0"(function)
                 : "memory", "cc");
    return {result, removed};
}

// The same two arguments under the callee-pops convention (the probe must tell it apart).
__attribute__((stdcall)) std::int32_t calleePopsEntry(QAV::PluginHost* host, QAV::Plugin** out)
{
    *out = reinterpret_cast<QAV::Plugin*>(host);
    return 0;
}

class EntryAbi : public PluginModuleFixture {};

TEST_F(EntryAbi, TheCallerRemovesTheTwoArguments)
{
    QAV::Plugin* out = nullptr;
    const StackCall call = callWithArgumentsOnTheStack(entry, &pluginHost, &out);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.calleeRemoved, 0) << "the export took its arguments off the stack itself";
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getHost(), &pluginHost) << "the arguments arrived in their order";
    EXPECT_EQ(out->getRefCount(), 1);
    EXPECT_EQ(out->release(), 0);
    EXPECT_EQ(pluginHost.count(TestPluginHost::Event::Destroyed), 1u);
}

TEST_F(EntryAbi, TheProbeSeesACalleeThatRemovesItsArguments)
{
    QAV::Plugin* out = nullptr;
    const StackCall call = callWithArgumentsOnTheStack(reinterpret_cast<GetPluginFunction>(&calleePopsEntry),
                                                       &pluginHost, &out);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.calleeRemoved, 8) << "two 32-bit arguments";
    EXPECT_EQ(out, reinterpret_cast<QAV::Plugin*>(&pluginHost));
}

#endif  // __i386__

}  // namespace
}  // namespace sonvelt::testing
