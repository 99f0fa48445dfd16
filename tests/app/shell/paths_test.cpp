/*
 * Exercises path, temporary folder, clock and shell-word functions against real files, environment
 * variables and a real shell. Several results arrive in globals of vk rather than as return
 * values, so a test makes the call and then reads the global. The folder tests steer the code
 * through TMPDIR and XDG_RUNTIME_DIR, which belong to the whole process, so their fixture resets
 * both before each test.
 */
#include "app/runner/guard.h"
#include "app/shell/startup.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"
#include "platform/shellquote/shellquote.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(ApplName, BundleFoldersAreCutFromTheExecutablePath) {
    struct Case {
        const char* exe;
        const char* title;
        const char* contents;
        const char* app;
    } cases[] = {
        {"/Applications/Tools/Vellumkit.app/Contents/MacOS/Vellumkit", "Vellumkit",
         "/Applications/Tools/Vellumkit.app/Contents", "/Applications/Tools"},
        {"/Vellumkit.app/Contents/MacOS/Vellumkit", "Vellumkit", "/Vellumkit.app/Contents", ""},
        {"/MacOS/Vellumkit", "Vellumkit", "", ""},
    };
    // The cases share the globals, so each call must overwrite both. The second leaves
    // "/Vellumkit.app/Contents" in contentsPath, and the third passes only if that is replaced by
    // an empty string. Two components come off the executable path for contentsPath and two more
    // for appPath.
    for (const Case& c : cases) {
        std::string title;
        EXPECT_TRUE(vk::GetApplName(title, c.exe, true));
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(vk::contentsPath, c.contents) << c.exe;
        EXPECT_EQ(vk::appPath, c.app) << c.exe;
    }
}

TEST(ApplName, TitleIsCutToThirtyOneCharacters) {
    std::string title;
    vk::GetApplName(title, "/a/b.app/Contents/MacOS/" + std::string(40, 'n'), false);
    EXPECT_EQ(title, std::string(31, 'n'));
}

// XDG_RUNTIME_DIR must be unset here because it takes precedence over TMPDIR, and a value
// inherited from the session would lead the folder away from dir.
struct TempFolderTest : ::testing::Test {
    vktest::TempDir dir;
    void SetUp() override {
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
    // Holds for the TMPDIR route only, where the user id is part of the name; under
    // XDG_RUNTIME_DIR the folder is plain "vellumkit".
    std::string expected() const { return dir / ("vellumkit-" + std::to_string(getuid())); }
};

TEST_F(TempFolderTest, CreatedPrivate) {
    std::string path, error;
    ASSERT_TRUE(vk::folders::temporary_folder(path, &error)) << error;
    // One folder a process, named with the pid and the process's start.
    std::string prefix = expected() + "/" + std::to_string(getpid()) + "-" +
                         std::to_string(vk::folders::process_start_time(getpid())) + "-";
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
    // The last six characters can't be predicted, so only their number is checked.
    EXPECT_EQ(path.size(), prefix.size() + 6);
    for (const std::string& p : {expected(), path}) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST_F(TempFolderTest, RuntimeDirWins) {
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    std::string path;
    ASSERT_TRUE(vk::folders::temporary_folder(path));
    EXPECT_EQ(path.rfind(dir / "vellumkit/", 0), 0u) << path;
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(TempFolderTest, SymlinkOrOpenFolderIsRefusedAndRunsAreRefused) {
    vktest::TempDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), expected().c_str()), 0);
    std::string path, error;
    EXPECT_FALSE(vk::folders::temporary_folder(path, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos);

    // The link has to go first, since mkdir fails on a name that exists.
    unlink(expected().c_str());
    ASSERT_EQ(mkdir(expected().c_str(), 0700), 0);
    // Any bit for the group or for others is refused, each on its own.
    for (mode_t mode : {0701, 0705, 0770, 0777}) {
        SCOPED_TRACE(std::to_string(mode));
        // chmod sets the exact bits, whereas a mode given to mkdir is narrowed by the umask.
        ASSERT_EQ(chmod(expected().c_str(), mode), 0);
        error.clear();
        EXPECT_FALSE(vk::folders::temporary_folder(path, &error));
        EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    }

    vk::have103 = true;
    // The folder still has mode 0777 from the last round, so this call meets a refused folder and
    // must leave both paths empty.
    vk::GetFolders();
    EXPECT_TRUE(vk::tmpPath.empty());
    EXPECT_TRUE(vk::worksheet.empty());
    EXPECT_FALSE(vk::check_temp_folder());
}

TEST(Ticks, SixtiethsOfASecond) {
    // Bounded by the wall time the sleep really took, so a loaded machine
    // cannot make a clock of the wrong unit pass or the right one fail.
    auto before = std::chrono::steady_clock::now();
    std::uint32_t a = vk::folders::ticks();
    usleep(200 * 1000);
    std::uint32_t d = vk::folders::ticks() - a;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
    // 200 ms is 12 ticks at 60 a second; 11 leaves one to spare. Above, a measured 0.21 s gives
    // 12.6, cut to 12, plus 1 for a tick boundary: at most 13.
    EXPECT_GE(d, 11u);
    EXPECT_LE(d, std::uint32_t(took.count() * 60) + 1) << took.count() << " s";
}

TEST(ShellQuote, EveryNameIsOneLiteralWord) {
    vktest::TempDir dir;
    const char* names[] = {"plain",         "with space", "it's",  "$(touch pwned)",
                           "`touch pwned`", "new\nline",  "-n",    "",
                           "back\\slash",   "*",          "\"dq\""};
    for (const char* n : names) {
        // printf repeats its format for each argument, so "with space" split in two would print
        // "with|space|". The cd makes any file created by a substitution land in dir, where the
        // last check looks.
        std::string out = vktest::run("cd " + vk::shell_quote(dir.path()) + " && printf '%s|' " +
                                      vk::shell_quote(n));
        EXPECT_EQ(out, std::string(n) + "|");
    }
    EXPECT_FALSE(vktest::exists(dir / "pwned"));
}

TEST(SplitWords, QuotesAndWildcardsWorkSubstitutionIsRefused) {
    vktest::TempDir dir;
    vktest::write_file(dir / "a 1.pdf", "");
    vktest::write_file(dir / "b.pdf", "");
    std::vector<std::string> words;
    std::string error;
    // The folder's path stays outside quotes so that the wildcard expands. Two quoted words and
    // two matching files make four, and "a 1.pdf" stays one word despite its space.
    ASSERT_TRUE(vk::split_words("'x y' \"z\" " + dir.path() + "/*.pdf", words, &error));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "x y");
    EXPECT_EQ(words[1], "z");
    EXPECT_EQ(words[2], dir / "a 1.pdf");
    for (const char* bad : {"$(touch pwned)", "`touch pwned`", "a; rm b", "'unbalanced"}) {
        EXPECT_FALSE(vk::split_words(bad, words, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
