/*
 * Checks that opening a plug-in library either finds its entry points or fails with a message that
 * names the cause. The success test is built only when PLUGIN_PATH is defined.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fxhost/PluginLibrary.h"

namespace {

TEST(PluginLibraryTest, RefusesALibraryWithoutTheEntryPoints) {
    fxhost::PluginLibrary plugin;
    std::string error;
    EXPECT_FALSE(plugin.open(NOT_A_PLUGIN_PATH, error));
    EXPECT_NE(error.find(
                  "is not an effect plug-in: missing entry point(s) getPluginFrame, pluginCleanup"),
              std::string::npos)
        << error;
    // The message does not list registerPlugin as missing, yet its pointer must be null as well: a
    // refused library leaves no entry point to call by mistake.
    EXPECT_EQ(plugin.registerPlugin, nullptr);
}

TEST(PluginLibraryTest, RefusesWhatDoesNotLoad) {
    struct Case {
        const char* path;
    };
    const Case cases[] = {{"/nonexistent/plugin.so"},
                          {TEMBRO_TEST_SOURCE_DIR "/layouts/nine.json"}};
    for (const Case& c : cases) {
        fxhost::PluginLibrary plugin;
        std::string error;
        EXPECT_FALSE(plugin.open(c.path, error)) << c.path;
        // rfind with position 0 can match only at the start, so the message must begin with these
        // words and the path.
        EXPECT_EQ(error.rfind(std::string("cannot load ") + c.path, 0), 0u) << error;
    }
}

#ifdef PLUGIN_PATH
TEST(PluginLibraryTest, FindsThePluginsEntryPointsAndTable) {
    fxhost::PluginLibrary plugin;
    std::string error;
    ASSERT_TRUE(plugin.open(PLUGIN_PATH, error)) << error;
    EXPECT_NE(plugin.registerPlugin, nullptr);
    EXPECT_NE(plugin.initPlugin, nullptr);
    EXPECT_NE(plugin.getPluginFrame, nullptr);
    EXPECT_NE(plugin.pluginCleanup, nullptr);
    EXPECT_NE(plugin.binMapping, nullptr);
}
#endif

}  // namespace
