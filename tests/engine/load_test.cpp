// The plug-in as a host loads it: dlopen of a private copy, A6_DLLAPI, lookups.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Load, EntryReturns630AndBindsEngineFunctions)
{
    vengine::Engine eng("loader");
    std::string why;
    ASSERT_EQ(eng.Load(VORLAN_PLUGIN_PATH, &why), 630) << why;
}
