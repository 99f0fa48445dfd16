/*
 * Checks how vk::SetBinaryPath builds PATH and GS_LIB and how vk::GetGSversion reads a Ghostscript
 * answer. A shell script in a temporary Apps folder plays the private gs where a test wants one.
 * The code under test works on the process environment and on vk globals, so the fixture sets
 * these before each test and puts PATH back afterwards. Results are read with getenv or from the
 * console text.
 */
#include "app/console/output.h"
#include "app/runner/toolenv.h"
#include "app/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

struct ToolEnvTest : ::testing::Test {
    vktest::TempDir dir;
    // A copy, since setenv may invalidate the pointer getenv returned; an unset PATH is kept as an
    // empty string.
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    void SetUp() override {
        vk::appPath = dir / "Apps";
        vk::contentsPath = vk::appPath + "/Vellumkit.app/Contents";
        unsetenv("GS_LIB");
        vk::doDebug = false;
        vk::console::clear();
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        unsetenv("GS_LIB");
    }
    // The script prints the same answer whatever its arguments, so "-v" reports the version a test
    // chose. The answer sits in single quotes there and must contain none. Failed mkdir calls are
    // ignored, which lets a loop call this again.
    void private_gs(const std::string& answer) {
        mkdir(vk::appPath.c_str(), 0755);
        mkdir((vk::appPath + "/bin").c_str(), 0755);
        vktest::make_executable(vk::appPath + "/bin/gs",
                                "#!/bin/sh\nprintf '%s\\n' '" + answer + "'\n");
    }
};

TEST_F(ToolEnvTest, SearchPathPutsTheBundleFirst) {
    struct Case {
        const char* inherited; // null: unset
        bool privateGs;
        std::string expected;
    };
    // Each part ends in a colon, so with nothing inherited the expected PATH ends in one too.
    std::string c = dir.path() + "/Apps/Vellumkit.app/Contents/Resources/bin:";
    std::string p = dir.path() + "/Apps/bin:";
    std::string tail = "/usr/local/bin:/usr/texbin:/sw/bin:";
    Case cases[] = {
        {"/usr/bin:/bin", false, c + tail + "/usr/bin:/bin"},
        {"/usr/bin:/bin", true, c + p + tail + "/usr/bin:/bin"},
        {nullptr, false, c + tail},
        {"", false, c + tail},
        {"/usr/bin\n/evil", false, c + tail + "/usr/bin"},
    };
    for (const Case& k : cases) {
        if (k.inherited)
            setenv("PATH", k.inherited, 1);
        else
            unsetenv("PATH");
        if (k.privateGs) private_gs("GPL Ghostscript 8.57 (2007-09-18)");
        vk::SetBinaryPath();
        EXPECT_EQ(std::string(std::getenv("PATH")), k.expected)
            << (k.inherited ? k.inherited : "(unset)");
        // The next case must start without a private gs; where none was made, this fails
        // harmlessly.
        unlink((vk::appPath + "/bin/gs").c_str());
    }
    EXPECT_EQ(vk::appPID, getpid());
}

TEST_F(ToolEnvTest, PrivateGhostscriptSetsTheLibraryPath) {
    setenv("PATH", savedPath.c_str(), 1);
    private_gs("GPL Ghostscript 8.57 (2007-09-18)");
    vk::SetBinaryPath();
    std::string a = vk::appPath;
    EXPECT_EQ(std::string(std::getenv("GS_LIB")), a + "/ghostscript/8.57/lib:" + a +
                                                      "/ghostscript/8.57/Resource:" + a +
                                                      "/ghostscript/fonts");
}

TEST_F(ToolEnvTest, VersionIsReadFromTheThirdWordOrIsZero) {
    struct Case {
        const char* answer;
        // "Ghostscript 8.57" has only two words, hence 0.
        double version;
    } cases[] = {{"GPL Ghostscript 8.57 (2007-09-18)", 8.57},
                 {"GPL Ghostscript 8.5", 8.5},
                 {"Ghostscript 8.57", 0},
                 {"", 0}};
    for (const Case& k : cases) {
        private_gs(k.answer);
        EXPECT_DOUBLE_EQ(vk::GetGSversion("'" + vk::appPath + "/bin/gs' -v"), k.version)
            << k.answer;
    }
    EXPECT_EQ(vk::GetGSversion("/nonexistent/gs -v 2>/dev/null"), 0);
}

TEST_F(ToolEnvTest, WithoutPrivateGhostscriptLibraryPathIsInheritedAndDebugSaysSo) {
    setenv("GS_LIB", "/keep/me", 1);
    // Set before the call, which writes the expected messages as it runs.
    vk::doDebug = true;
    vk::SetBinaryPath();
    EXPECT_STREQ(std::getenv("GS_LIB"), "/keep/me");
    EXPECT_NE(vk::console::document().find("/Apps/bin/gs not found. Using system ghostscript.\r"),
              std::string::npos);
    EXPECT_NE(vk::console::document().find("PATH = "), std::string::npos);
}

TEST_F(ToolEnvTest, OverlongSearchPathIsCutBetweenFolders) {
    std::string lots;
    // 10 entries of 21 characters and 90 of 22 make 2190, well past the 1023 in the message.
    for (int i = 0; i < 100; ++i)
        lots += "/some/folder/number" + std::to_string(i) + ":";
    setenv("PATH", lots.c_str(), 1);
    vk::SetBinaryPath();
    std::string now = std::getenv("PATH");
    EXPECT_LE(now.size(), vk::kEnvValueMax);
    EXPECT_EQ(now.back(), ':');
    // Every folder kept is whole: ours, or one of the inherited ones.
    std::size_t start = 0;
    for (std::size_t colon; (colon = now.find(':', start)) != std::string::npos;
         start = colon + 1) {
        std::string folder = now.substr(start, colon - start);
        // The colon in the search keeps a cut name such as "/some/folder/num" from matching the
        // start of a whole one.
        if (folder.rfind("/some/", 0) == 0) {
            EXPECT_NE(lots.find(folder + ":"), std::string::npos) << folder;
        }
    }
    EXPECT_NE(vk::console::document().find("PATH is longer than 1023 characters"),
              std::string::npos);
}

} // namespace
