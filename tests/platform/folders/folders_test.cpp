// The per-process temporary folder: private, never shared, never followed
// through a link, gone when its process is.
#include "platform/folders/folders.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace folders = vk::folders;

struct FoldersTest : ::testing::Test {
    vktest::TempDir dir;
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
    std::string parent() const { return dir / "vellumkit"; }
};

// A pid that no process holds: a child that has been reaped.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string folder_name(pid_t pid, unsigned long long start) {
    return std::to_string(pid) + "-" + std::to_string(start) + "-abcdef";
}

TEST_F(FoldersTest, FoldersOfDeadProcessesAreRemovedLiveOnesKept) {
    std::string p;
    ASSERT_TRUE(folders::temporary_parent(p));
    vktest::TempDir outside;
    vktest::write_file(outside / "victim", "keep me");
    const pid_t parentPid = getppid();
    const unsigned long long parentStart = folders::process_start_time(parentPid);
    ASSERT_NE(parentStart, 0u);
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {folder_name(dead_pid(), 12345), false},
        // A pid now held by a process that started at another time.
        {folder_name(parentPid, parentStart + 1), false},
        {folder_name(parentPid, parentStart), true},
        {folder_name(getpid(), folders::process_start_time(getpid())), true},
        {"not-one-of-ours", true},
    };
    for (const Case& c : cases) {
        std::string f = p + "/" + c.name;
        ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
        vktest::write_file(f + "/tmp1.eps", std::string(1000, 'x'));
        ASSERT_EQ(mkdir((f + "/sub").c_str(), 0700), 0);
        vktest::write_file(f + "/sub/worksheet", "w");
        // A link inside is removed, never followed.
        ASSERT_EQ(symlink(outside.path().c_str(), (f + "/linked").c_str()), 0);
    }
    // What a shared folder of earlier versions held, a killed run's EPS copy too.
    vktest::write_file(p + "/tmp1.eps", std::string(1000, 'x'));
    ASSERT_EQ(symlink((outside / "victim").c_str(), (p + "/worksheet").c_str()), 0);
    vktest::write_file(p + "/notes.txt", "not ours to remove");
    EXPECT_EQ(folders::remove_stale_temporary_folders(p), 4);
    for (const Case& c : cases)
        EXPECT_EQ(vktest::exists(p + "/" + c.name), c.kept) << c.name;
    EXPECT_FALSE(vktest::exists(p + "/tmp1.eps"));
    struct stat st {};
    EXPECT_NE(lstat((p + "/worksheet").c_str(), &st), 0);
    EXPECT_TRUE(vktest::exists(p + "/notes.txt"));
    EXPECT_EQ(vktest::read_file(outside / "victim"), "keep me");
}

// Runs body in a child that makes its folder and writes the folder's path
// to a pipe; returns that path and the child's wait status.
std::string in_child(void (*body)(), int& status) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string path;
        if (!folders::temporary_folder(path)) _exit(3);
        int fd = folders::open_temporary("tmp1.eps", O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0 || write(fd, "x", 1) != 1) _exit(4);
        close(fd);
        path += "\n";
        if (write(fds[1], path.data(), path.size()) < 0) _exit(5);
        close(fds[1]);
        body();
        _exit(6);
    }
    close(fds[1]);
    std::string path;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        path.push_back(c);
    close(fds[0]);
    waitpid(pid, &status, 0);
    return path;
}

TEST_F(FoldersTest, FolderGoesAtExitAndOnTermination) {
    struct Case {
        const char* how;
        void (*body)();
        int signal; // 0: a normal exit with status 0
    } cases[] = {
        {"exit", [] { std::exit(0); }, 0},
        {"SIGTERM",
         [] {
             raise(SIGTERM);
             pause();
         },
         SIGTERM},
        {"SIGINT",
         [] {
             raise(SIGINT);
             pause();
         },
         SIGINT},
    };
    for (const Case& c : cases) {
        int status = 0;
        std::string path = in_child(c.body, status);
        ASSERT_FALSE(path.empty()) << c.how;
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.how;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.how;
        }
        EXPECT_FALSE(vktest::exists(path)) << c.how << ": " << path;
    }
}

TEST_F(FoldersTest, TwoProcessesNeverShareAFolder) {
    std::string mine;
    ASSERT_TRUE(folders::temporary_folder(mine));
    int status = 0;
    // A forked child too: it inherits our descriptor but makes its own.
    std::string theirs = in_child([] { _exit(0); }, status);
    ASSERT_FALSE(theirs.empty());
    EXPECT_NE(theirs, mine);
    EXPECT_FALSE(vktest::exists(mine + "/tmp1.eps"));
    EXPECT_TRUE(vktest::exists(theirs + "/tmp1.eps"));
}

TEST_F(FoldersTest, APlantedLinkIsNotFollowed) {
    std::string path;
    ASSERT_TRUE(folders::temporary_folder(path));
    vktest::TempDir outside;
    vktest::write_file(outside / "victim", "keep me");
    ASSERT_EQ(symlink((outside / "victim").c_str(), (path + "/worksheet").c_str()), 0);
    int fd = folders::open_temporary("worksheet", O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(vktest::read_file(outside / "victim"), "keep me");
}

TEST_F(FoldersTest, ARemovedOrSwappedFolderIsNoticedAtTheNextUse) {
    std::string path, error;
    ASSERT_TRUE(folders::temporary_folder(path));
    EXPECT_TRUE(folders::check_temporary_folder(&error)) << error;
    // Swapped: ours moved aside, another folder (empty, ours too) in its place.
    ASSERT_EQ(rename(path.c_str(), (path + ".aside").c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(folders::check_temporary_folder(&error));
    EXPECT_NE(error.find("replaced"), std::string::npos) << error;
    // A fresh folder is made; the impostor is left alone.
    std::string fresh;
    ASSERT_TRUE(folders::temporary_folder(fresh));
    EXPECT_NE(fresh, path);
    EXPECT_TRUE(vktest::exists(path));
    // Removed (a temp cleaner).
    ASSERT_EQ(rmdir(fresh.c_str()), 0);
    EXPECT_FALSE(folders::check_temporary_folder(&error));
    EXPECT_NE(error.find("removed"), std::string::npos) << error;
}

} // namespace
