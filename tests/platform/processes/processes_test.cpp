// Finding our own processes: a tool below a shell below the test, by a name
// longer than the kernel keeps, and the line of its ancestors.
#include "platform/processes/processes.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(Processes, FindsTheToolBelowItsShellAndKnowsItsAncestors) {
    vktest::TempDir tmp;
    const std::string tool = tmp / "a-tool-with-a-long-name";
    std::filesystem::create_symlink("/bin/sleep", tool);
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // "; :" keeps the shell from handing its process to the tool.
        const std::string command = vktest::quote(tool) + " 30; :";
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_t found = 0;
    for (int i = 0; i < 200 && !found; ++i) {
        found = vk::processes::find_descendant(getpid(), "a-tool-with-a-long-name");
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(found, 0);
    EXPECT_EQ(vk::processes::find_descendant(getpid(), "no-such-tool"), 0);
    EXPECT_EQ(vk::processes::parent_of(found), shell);

    pid_t line[3] = {};
    ASSERT_EQ(vk::processes::ancestry(found, line, 3), 3);
    EXPECT_EQ(line[0], found);
    EXPECT_EQ(line[1], shell);
    EXPECT_EQ(line[2], getpid());
    EXPECT_TRUE(vk::processes::descends_from(found, getpid(), 3));
    EXPECT_FALSE(vk::processes::descends_from(found, getpid(), 2));
    EXPECT_FALSE(vk::processes::descends_from(getpid(), shell, 4));

    kill(shell, SIGKILL);
    if (found > 0) kill(found, SIGKILL);
    waitpid(shell, nullptr, 0);
    EXPECT_EQ(vk::processes::parent_of(shell), 0); // gone
}

} // namespace
