/*
 * Pins down what the built plug-in shows to the outside. One test reads the symbol table from the
 * file and compares the full set of names; the other loads the library and looks up the entry
 * points as a host would.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/plugin/ElfSymbols.h"
#include "tests/plugin/PluginCopy.h"

namespace {

// __cxa_demangle allocates the text with malloc, so it is copied and freed here. A name it
// rejects, such as one with C linkage, is returned unchanged.
std::string demangled(const std::string& name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) {
        return name;
    }
    std::string result(readable);
    std::free(readable);
    return result;
}

}  // namespace

TEST(PluginExports, ExactlyTheEntryPointsHelpersAndTable) {
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(exportedSymbols(PluginCopy::builtPath(), &names, &error)) << error;

    std::set<std::string> exported;
    for (const std::string& name : names) {
        exported.insert(demangled(name));
    }
    const std::set<std::string> expected = {
        "registerPlugin",
        "initPlugin",
        "getPluginFrame",
        "pluginCleanup",
        "binMapping",
        "getPanelForId(int)",
        "compPanelYPosition(int const&, int const&)",
        "getSlicePercentage(int, int, bool)",
        "addToRunningMax(int, int, int)",
        "getColorForPanelSlice(int, int*, int*, int*)",
    };
    // Equality of sets, so an additional export fails the test just as a missing one does; the
    // order of the table does not matter.
    EXPECT_EQ(exported, expected);
}

TEST(PluginExports, HostFindsEntryPointsUnderPlainNames) {
    void* handle = dlopen(PluginCopy::builtPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"registerPlugin", "initPlugin", "getPluginFrame", "pluginCleanup"}) {
        // dlsym compares raw names, so an entry point that lost its C linkage would not be found.
        // EXPECT lets the loop finish and the library be closed.
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    }
    dlclose(handle);
}
