// The run protocol against stand-in scripts: each test puts its own
// "gs.script" first on the search path.
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/runner/runner.h"
#include "app/shell/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <poll.h>

namespace {

using vktest::TempDir;

struct RunnerTest : ::testing::Test {
    TempDir dir;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        mkdir((dir / "bin").c_str(), 0755);
        mkdir((dir / "tmp").c_str(), 0700);
        vk::tmpPath = dir / "tmp";
        vk::worksheet = vk::tmpPath + "/worksheet";
        vk::appPID = getpid();
        vk::inBackground = false;
        vk::inRun = false;
        vk::install_completion_signal();
        vk::set_wait_hooks({});
        vk::console::clear();
        setenv("PATH", (dir.path() + "/bin:" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        vk::set_wait_hooks({});
        vk::inBackground = false;
    }
    // A gs.script whose body is given; $2 is our pid, $3 the worksheet.
    void script(const std::string& body) {
        vktest::make_executable(dir / "bin/gs.script", "#!/bin/sh\nexec >/dev/null 2>&1\n" + body + "\n");
    }
    bool run() {
        vk::command_line = vk::script_call("ps2pdf", {vk::worksheet, dir / "out.pdf", dir / "in.ps", ""});
        return vk::run_script("gs");
    }
    const std::string& console() { return vk::console::document(); }
    bool has(const std::string& text) { return console().find(text) != std::string::npos; }
};

TEST_F(RunnerTest, SignalEndsTheWaitAndTheWorksheetIsShown) {
    script("echo 'tool says hi' > \"$3\"; kill -USR1 \"$2\"");
    EXPECT_TRUE(run());
    EXPECT_TRUE(has("\rtool says hi\r\rProcessing complete.\rElapsed time = ")) << console();
    EXPECT_FALSE(has("An error occurred"));
    EXPECT_FALSE(vktest::exists(vk::worksheet));
    EXPECT_FALSE(vk::inRun);
    EXPECT_FALSE(vk::last_run_failed());
}

TEST_F(RunnerTest, FailingScriptIsReportedAndTheRunStillCompletes) {
    script("echo 'gs: bad things' > \"$3\"; kill -USR1 \"$2\"; exit 3");
    run();
    EXPECT_TRUE(has("An error occurred when running gs.script.\r"));
    EXPECT_TRUE(has("gs: bad things"));
    EXPECT_TRUE(has("Processing complete."));
    EXPECT_TRUE(vk::last_run_failed());
}

TEST_F(RunnerTest, ScriptThatExitsWithoutSignallingDoesNotHang) {
    script("echo quiet > \"$3\"");
    EXPECT_TRUE(run());
    EXPECT_TRUE(has("quiet"));
}

TEST_F(RunnerTest, MissingScriptIsReported) {
    setenv("PATH", "/usr/bin:/bin", 1); // no gs.script anywhere
    run();
    EXPECT_TRUE(has("An error occurred when running gs.script."));
    EXPECT_TRUE(vk::last_run_failed());
}

TEST_F(RunnerTest, DoneRequestEndsTheWait) {
    // The script never signals; it asks for 'done' (a marker file here) and
    // the stand-in sender answers it from inside the wait.
    script("echo waiting > \"$3\"; touch \"$3.done\"; sleep 1");
    std::string marker = vk::worksheet + ".done";
    vk::set_wait_hooks({[&] {
        while (vk::inScript) {
            if (vktest::exists(marker)) vk::script_completed();
            usleep(5000);
        }
    }});
    EXPECT_TRUE(run());
    EXPECT_TRUE(has("waiting"));
}

TEST_F(RunnerTest, CancelFromTheSheetStopsWaitingAndDiscardsTheWorksheet) {
    script("echo secret > \"$3\"; sleep 30");
    vk::set_wait_hooks({[] {
        usleep(100 * 1000);
        vk::cancel_from_sheet();
    }});
    EXPECT_FALSE(run());
    EXPECT_TRUE(has("\rUser cancelled processing.\r"));
    EXPECT_FALSE(has("secret"));
    EXPECT_FALSE(has("Elapsed time"));
    EXPECT_FALSE(vktest::exists(vk::worksheet));
    // The script runs on.
    std::int64_t pid = vk::running_script_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid_t(pid), 0), 0);
    kill(pid_t(pid), SIGKILL);
}

TEST_F(RunnerTest, LateReportOfACancelledRunDoesNotEndTheNextWait) {
    // The first run is cancelled from the sheet; its script runs on and
    // reports while the second run is waiting.
    script("if [ \"$4\" = first ]; then sleep 0.5; kill -USR1 \"$2\"; exit 0; fi\n"
           "sleep 1.5; touch \"$3.reported\"; kill -USR1 \"$2\"");
    vk::set_wait_hooks({[] { vk::cancel_from_sheet(); }});
    vk::command_line = vk::script_call("x", {vk::worksheet, "first"});
    EXPECT_FALSE(vk::run_script("gs"));
    bool reportedWhenTheWaitEnded = false;
    vk::set_wait_hooks({[&] {
        while (vk::inScript) {
            pollfd pfd{vk::completion_fd(), POLLIN, 0};
            if (poll(&pfd, 1, 250) > 0) vk::drain_completion();
            vk::poll_script();
        }
        reportedWhenTheWaitEnded = vktest::exists(vk::worksheet + ".reported");
    }});
    vk::command_line = vk::script_call("x", {vk::worksheet, "second"});
    EXPECT_TRUE(vk::run_script("gs"));
    EXPECT_TRUE(reportedWhenTheWaitEnded) << "the first script's late report ended the second wait";
}

TEST_F(RunnerTest, KeyPressKillsOnlyOurOwnTool) {
    // A "gs" of the user's that is not ours must survive the cancel.
    vktest::make_executable(dir / "bin/gs", "#!/bin/sh\nexec >/dev/null 2>&1\nsleep 30\n");
    pid_t decoy = fork();
    if (decoy == 0) {
        execl((dir / "bin/gs").c_str(), "gs", static_cast<char*>(nullptr));
        _exit(127);
    }
    script("gs; echo \"gs ended $?\" > \"$3.after\"; kill -USR1 \"$2\"");
    vk::set_wait_hooks({[&] {
        // Wait until our script has started its tool, then press a key.
        for (int i = 0; i < 400; ++i) {
            std::string out = vktest::run("pgrep -P " + std::to_string(vk::running_script_pid()) + " -x gs");
            if (!out.empty()) break;
            usleep(10 * 1000);
        }
        vk::cancel_from_console();
    }});
    EXPECT_FALSE(run());
    EXPECT_TRUE(has("User cancelled processing."));
    // Our tool was killed, so the script went on to its end.
    for (int i = 0; i < 300 && !vktest::exists(vk::worksheet + ".after"); ++i) usleep(10 * 1000);
    EXPECT_NE(vktest::read_file(vk::worksheet + ".after").find("gs ended 137"), std::string::npos);
    EXPECT_EQ(kill(decoy, 0), 0) << "the user's other gs was killed";
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

TEST_F(RunnerTest, InTheBackgroundTheRunIsSynchronous) {
    vk::inBackground = true;
    bool waited = false;
    vk::set_wait_hooks({[&] { waited = true; }});
    script("sleep 0.2; echo late > \"$3\"; exit 2");
    run();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(has("An error occurred when running gs.script."));
    EXPECT_TRUE(has("late"));
    EXPECT_EQ(vk::running_script_pid(), 0);
}

TEST_F(RunnerTest, TypedCommandPicksExecOrExec1AndRunsInItsFolder) {
    script("echo \"$1 $(pwd) $5 $6\" > \"$3\"; kill -USR1 \"$2\"");
    struct Case {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"gs -q -sDEVICE=bbox x.ps", "exec"},
        {"gs -q -sDEVICE=bbox x.ps > out.txt", "exec1"},
    };
    mkdir((dir / "work").c_str(), 0755);
    for (const Case& c : cases) {
        vk::console::clear();
        vk::command_line = c.typed;
        vk::curr_dir = dir / "work";
        vk::ExecuteCommand();
        EXPECT_TRUE(has(std::string("Processing: ") + c.typed + "\r"));
        EXPECT_TRUE(has("Current directory -- " + vk::curr_dir + "\r"));
        EXPECT_TRUE(has(std::string(c.shown) + " " + vk::curr_dir + " -q -sDEVICE=bbox\r")) << console();
    }
    // The redirection is the user's, done by the shell that runs the call.
    EXPECT_TRUE(vktest::exists(dir / "work/out.txt"));
}

} // namespace
