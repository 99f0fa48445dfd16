// The run protocol against stand-in scripts: each test puts its own
// "gs.script" first on the search path.
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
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
    void script(const std::string& body, bool quiet = true) {
        vktest::make_executable(dir / "bin/gs.script", std::string("#!/bin/sh\n") +
                                                           (quiet ? "exec >/dev/null 2>&1\n" : "") +
                                                           body + "\n");
    }
    bool run() {
        EXPECT_TRUE(vk::set_command(
            vk::script_call("ps2pdf", {vk::worksheet, dir / "out.pdf", dir / "in.ps", ""}),
            dir / "out.pdf"));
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

// A failed run says so: the tool's messages (from the worksheet or from the
// script's own output), why it failed, what was not written, and "Processing
// failed." with the time; never "Processing complete.".
TEST_F(RunnerTest, FailedRunsCloseWithTheirReason) {
    struct Case {
        const char* name;
        const char* body; // null: no gs.script on the search path
        bool older;       // an older output exists
        std::vector<std::string> lines;
    } cases[] = {
        {"tool exit status",
         "echo 'gs: bad things' > \"$3\"; kill -USR1 \"$2\"; exit 3",
         false,
         {"\rgs: bad things\r\rAn error occurred when running gs.script.\r"
          "gs.script ended with exit status 3 (its tool: gs); its messages are above.\r",
          "out.pdf was not written.\rProcessing failed.\rElapsed time = "}},
        {"older output kept",
         "echo 'gs: bad input' > \"$3\"; exit 1",
         true,
         {"exit status 1 (its tool: gs)",
          "out.pdf was not written; the older file is kept.\rProcessing failed.\r"}},
        {"reason on the script's own output",
         "echo 'gs.script: no worksheet here' >&2; exit 2",
         false,
         {"\rgs.script: no worksheet here\r\rAn error occurred", "exit status 2"}},
        {"stopped by a signal",
         "kill -9 $$",
         false,
         {"It was stopped by signal 9 while running gs; it left no messages.\r"}},
        {"missing tool",
         nullptr,
         false,
         {"The shell found no such program (exit status 127); its messages are above.\r",
          "out.pdf was not written.\rProcessing failed.\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::console::clear();
        unlink((dir / "out.pdf").c_str());
        if (c.older) vktest::write_file(dir / "out.pdf", "OLD");
        if (c.body) {
            script(c.body, false);
        } else {
            setenv("PATH", "/usr/bin:/bin", 1);
        }
        EXPECT_FALSE(run());
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has(line)) << line << "\n" << console();
        EXPECT_FALSE(has("Processing complete.")) << console();
        EXPECT_FALSE(has("/Applications"));
        EXPECT_TRUE(vk::last_run_failed());
        if (c.older) {
            EXPECT_EQ(vktest::read_file(dir / "out.pdf"), "OLD");
        }
        setenv("PATH", (dir.path() + "/bin:" + savedPath).c_str(), 1);
    }
}

TEST_F(RunnerTest, ScriptThatExitsWithoutSignallingDoesNotHang) {
    script("echo quiet > \"$3\"");
    EXPECT_TRUE(run());
    EXPECT_TRUE(has("quiet"));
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

TEST_F(RunnerTest, CancelStopsTheScriptAndDiscardsTheWorksheet) {
    script("echo secret > \"$3\"; sleep 30; touch \"$3.after\"");
    std::int64_t pid = 0;
    vk::set_wait_hooks({[&] {
        usleep(100 * 1000);
        pid = vk::running_script_pid();
        vk::cancel_from_sheet();
    }});
    EXPECT_FALSE(run());
    EXPECT_TRUE(has("\rUser cancelled processing.\r"));
    EXPECT_FALSE(has("secret"));
    EXPECT_FALSE(has("Elapsed time"));
    EXPECT_FALSE(vktest::exists(vk::worksheet));
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && vk::running_script_pid() != 0; ++i)
        usleep(10 * 1000);
    EXPECT_EQ(vk::running_script_pid(), 0) << "the script was left running";
    EXPECT_FALSE(vktest::exists(vk::worksheet + ".after"));
}

// The script puts its output in place only after taking the run's claim; a
// cancel takes it first, so a cancelled run never publishes. A cancel that
// comes after the script took it is too late for the output and says so.
TEST_F(RunnerTest, CancelledRunPublishesNothing) {
    const std::string out = dir / "out.pdf";
    script("trap 'rm -f \"$4.tmp\"; exit 143' TERM\necho new > \"$4.tmp\"\n"
           "if [ \"$5\" = late ]; then mkdir \"$VELLUMKIT_CLAIM\" || exit 1; sleep 0.5;"
           " mv \"$4.tmp\" \"$4\"; exit 0; fi\n"
           "sleep 0.5; mkdir \"$VELLUMKIT_CLAIM\" || { rm -f \"$4.tmp\"; exit 130; }\n"
           "mv \"$4.tmp\" \"$4\"");
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late" : "in time");
        vk::console::clear();
        vktest::write_file(out, "OLD");
        vk::set_wait_hooks({[] {
            usleep(200 * 1000);
            vk::cancel_from_console();
        }});
        ASSERT_TRUE(vk::set_command(
            vk::script_call("ps2pdf", {vk::worksheet, out, late ? "late" : "early"}), out));
        EXPECT_FALSE(vk::run_script("gs"));
        for (int i = 0; i < 300 && vk::running_script_pid() != 0; ++i)
            usleep(10 * 1000);
        usleep(700 * 1000); // past the moment the script would have published
        EXPECT_TRUE(has("User cancelled processing.\r")) << console();
        EXPECT_EQ(vktest::read_file(out), late ? "new\n" : "OLD");
        EXPECT_EQ(has(out + " had already been written when the run was cancelled.\r"), late)
            << console();
        EXPECT_FALSE(vktest::exists(out + ".tmp"));
    }
}

// A late cancel of a run whose script writes a temporary of the conversion
// (the PNM before the TIFF, the box before the EPS): the output named for
// the closing lines was not written, and the console must not say it was.
TEST_F(RunnerTest, LateCancelOfAStepBeforeTheOutputClaimsNoOutput) {
    const std::string out = dir / "out.tiff", step = dir / "step.pnm";
    script("mkdir \"$VELLUMKIT_CLAIM\" || exit 1; sleep 0.5; echo pnm > \"$4\"");
    vktest::write_file(out, "OLD");
    vk::set_wait_hooks({[] {
        usleep(200 * 1000);
        vk::cancel_from_console();
    }});
    ASSERT_TRUE(vk::set_command(vk::script_call("eps2pnm", {vk::worksheet, step}), out));
    EXPECT_FALSE(vk::run_script("gs"));
    for (int i = 0; i < 300 && vk::running_script_pid() != 0; ++i)
        usleep(10 * 1000);
    EXPECT_TRUE(has("User cancelled processing.\r")) << console();
    EXPECT_EQ(vktest::read_file(out), "OLD");
    EXPECT_FALSE(has("had already been written")) << console();
}

TEST_F(RunnerTest, LateReportOfACancelledRunDoesNotEndTheNextWait) {
    // The first run is cancelled from the sheet; its script runs on and
    // reports while the second run is waiting.
    // The first ignores the stop, as a script in the middle of something may;
    // it is cancelled only once it does, and reports once the second run has
    // begun, so that its report is one the handler has to turn away.
    script("if [ \"$4\" = first ]; then trap '' TERM; touch \"$3.trapped\"; i=0\n"
           "  while [ ! -e \"$3.second\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
           "  kill -USR1 \"$2\"; exit 0\nfi\n"
           "touch \"$3.second\"; sleep 1.5; touch \"$3.reported\"; kill -USR1 \"$2\"");
    vk::set_wait_hooks({[] {
        for (int i = 0; i < 500 && !vktest::exists(vk::worksheet + ".trapped"); ++i)
            usleep(10 * 1000);
        vk::cancel_from_sheet();
    }});
    vk::command_line = vk::script_call("x", {vk::worksheet, "first"});
    EXPECT_FALSE(vk::run_script("gs"));
    ASSERT_TRUE(vktest::exists(vk::worksheet + ".trapped")) << "cancelled before its trap";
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
    long tool = 0;
    vk::set_wait_hooks({[&] {
        // Wait until our script has started its tool, then press a key.
        for (int i = 0; i < 400 && !tool; ++i) {
            std::string out =
                vktest::run("pgrep -P " + std::to_string(vk::running_script_pid()) + " -x gs");
            tool = std::atol(out.c_str());
            if (!tool) usleep(10 * 1000);
        }
        vk::cancel_from_console();
    }});
    EXPECT_FALSE(run());
    EXPECT_TRUE(has("User cancelled processing."));
    ASSERT_GT(tool, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = !vktest::exists("/proc/" + std::to_string(tool) + "/exe");
        if (!gone) usleep(10 * 1000);
    }
    EXPECT_TRUE(gone) << "our gs is still running";
    usleep(200 * 1000);
    EXPECT_FALSE(vktest::exists(vk::worksheet + ".after")) << "the script went on after the cancel";
    EXPECT_EQ(kill(decoy, 0), 0) << "the user's other gs was killed";
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

// Not in front: no sheet, but the wait is the same one, so the interface
// keeps serving events; the script's status still counts.
TEST_F(RunnerTest, InTheBackgroundTheRunWaitsAsInFront) {
    vk::inBackground = true;
    int waits = 0;
    vk::set_wait_hooks({[&] {
        ++waits;
        while (!vk::wait_over())
            usleep(5000);
    }});
    script("sleep 0.2; echo late > \"$3\"; exit 2");
    EXPECT_FALSE(run());
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(has("late\r\rAn error occurred when running gs.script.\r"));
    EXPECT_EQ(vk::running_script_pid(), 0);
}

// A file that the save dialog made empty for a run goes when the run fails
// or is cancelled, and stays when the run wrote it; a file that was there
// before is never touched.
TEST_F(RunnerTest, CreatedOutputIsRemovedWhenNothingCameOfIt) {
    const std::string out = dir / "out.pdf";
    struct Case {
        const char* name;
        const char* body;
        bool cancel;
        bool created; // made by the dialog for this run (else it was there)
        bool kept;
    } cases[] = {
        {"failed", "exit 1", false, true, false},
        {"cancelled", "sleep 30", true, true, false},
        {"written", "echo new > \"$4.t\"; mv \"$4.t\" \"$4\"", false, true, true},
        {"failed, file was there", "exit 1", false, false, true},
        {"cancelled, file was there", "sleep 30", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(out.c_str());
        int fd = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
        close(fd);
        if (c.created) vk::adopt_created_output(out);
        script(c.body);
        bool cancel = c.cancel;
        vk::set_wait_hooks({[cancel] {
            if (cancel) {
                usleep(50 * 1000);
                vk::cancel_from_sheet();
            }
            while (!vk::wait_over())
                usleep(5000);
        }});
        run();
        EXPECT_EQ(vktest::exists(out), c.kept) << console();
    }
    // No run came of the dialog's file at all.
    unlink(out.c_str());
    close(open(out.c_str(), O_WRONLY | O_CREAT, 0644));
    vk::adopt_created_output(out);
    vk::discard_created_output();
    EXPECT_FALSE(vktest::exists(out));
}

// Whether the call is started directly (plain and quoted words) or through
// the shell (anything else), the script gets the very words the call names.
TEST_F(RunnerTest, ScriptGetsTheCallsWordsWordForWord) {
    const std::string args = dir / "args";
    script("printf '%s\\0' \"$@\" > \"" + args + "\"; kill -USR1 \"$2\"");
    const std::string pid = std::to_string(getpid());
    const std::vector<std::string> names = {"plain",
                                            "with space",
                                            "single'quote",
                                            "double\"quote",
                                            "dollar $(touch pwned)",
                                            "back`tick`",
                                            "back\\slash",
                                            "tab\there",
                                            "line\nfeed",
                                            "caf\xe9 \xa7",
                                            "",
                                            "-dash",
                                            "a=b",
                                            "*",
                                            "~",
                                            "#hash",
                                            "semi;colon&amp"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string expected;
        for (const std::string& word : {std::string("ps2pdf"), pid, vk::worksheet, name})
            expected += word + '\0';
        for (bool shell : {false, true}) {
            unlink(args.c_str());
            std::string call = vk::script_call("ps2pdf", {vk::worksheet, name});
            // A word in double quotes is left to the shell to split.
            if (shell) call += " \"\"";
            ASSERT_TRUE(vk::set_command(call, ""));
            EXPECT_TRUE(vk::run_script("gs")) << console();
            EXPECT_EQ(vktest::read_file(args), shell ? expected + std::string(1, '\0') : expected)
                << (shell ? "through the shell" : "started directly");
        }
    }
    EXPECT_FALSE(vktest::exists(dir / "pwned"));
}

TEST_F(RunnerTest, TypedCommandPicksExecOrExec1AndRunsInItsFolder) {
    // The script gets the typed line as one word, to run whole.
    script("echo \"$1 $(pwd) [$4] $#\" > \"$3\"; kill -USR1 \"$2\"");
    struct Case {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"gs -q -sDEVICE=bbox x.ps", "exec"},
        {"gs -q -sDEVICE=bbox x.ps > out.txt", "exec1"},
        {"touch a && touch 'b c'; echo $HOME | cat", "exec"},
    };
    mkdir((dir / "work").c_str(), 0755);
    for (const Case& c : cases) {
        vk::console::clear();
        vk::command_line = c.typed;
        vk::curr_dir = dir / "work";
        vk::ExecuteCommand();
        EXPECT_TRUE(has(std::string("Processing: ") + c.typed + "\r"));
        EXPECT_TRUE(has("Current directory -- " + vk::curr_dir + "\r"));
        EXPECT_TRUE(has(std::string(c.shown) + " " + vk::curr_dir + " [" + c.typed + "] 4\r"))
            << console();
    }
    EXPECT_FALSE(vktest::exists(dir / "work/out.txt")) << "the line was split by the wrong shell";
}

} // namespace

namespace {

// After a failure the tool's own first error line stands in the closing
// lines, beside the verdict; a success or a cancel has none.
TEST_F(RunnerTest, FailureRepeatsTheToolsFirstErrorLine) {
    ASSERT_EQ(chdir(dir.path().c_str()), 0); // an earlier test's folder may be gone
    script("printf 'Error: /undefined in shwo\\nOperand stack:\\n   (Hi)\\n"
           "GPL Ghostscript 10.00.0: Unrecoverable error, exit code 1\\n' > \"$3\"; exit 1");
    EXPECT_FALSE(run());
    EXPECT_TRUE(has("its messages are above.\rCause: Error: /undefined in shwo\r" +
                    dir / "out.pdf" + " was not written.\rProcessing failed.\r"))
        << console();
    EXPECT_EQ(vk::runOutcome.firstError, "Error: /undefined in shwo");

    // Only on the script's own output (no worksheet), and without a line end.
    vk::console::clear();
    script("printf 'Unable to open \"/a/missing.pdf\".' >&2; exit 1", false);
    EXPECT_FALSE(run());
    EXPECT_TRUE(has("\rCause: Unable to open \"/a/missing.pdf\".\r")) << console();
    EXPECT_EQ(vk::runOutcome.firstError, "Unable to open \"/a/missing.pdf\".");

    vk::console::clear();
    script("echo 'Error: only a warning here' > \"$3\"; kill -USR1 \"$2\"");
    EXPECT_TRUE(run());
    EXPECT_FALSE(has("Cause:")) << console();
}

// The wait reads the tool's page reports as the worksheet grows, and tells
// its listener the file, the place in the request and the time so far.
TEST_F(RunnerTest, ProgressFollowsThePagesAsTheyAreReported) {
    script("echo 'Page 1' > \"$3\"; sleep 0.6; echo 'Page 2' >> \"$3\"; sleep 0.6; "
           "kill -USR1 \"$2\"");
    std::vector<vk::RunProgress> seen;
    vk::set_progress_listener([&](const vk::RunProgress& p) { seen.push_back(p); });
    vk::begin_request(3);
    vk::request_file(2);
    {
        vk::InputName named(dir / "figure.ps");
        vk::InputName inner(dir / "tmp1.eps"); // a temporary of the caller's file
        EXPECT_TRUE(run());
    }
    vk::end_request();
    vk::set_progress_listener({});
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().file, dir / "figure.ps");
    EXPECT_EQ(seen.front().requestIndex, 2u);
    EXPECT_EQ(seen.front().requestSize, 3u);
    std::vector<int> pages;
    for (const auto& p : seen)
        if (pages.empty() || pages.back() != p.page) pages.push_back(p.page);
    EXPECT_EQ(pages.back(), 2);
    EXPECT_NE(std::find(pages.begin(), pages.end(), 1), pages.end()) << "page 1 was never seen";
    EXPECT_GE(seen.back().seconds, 1u);
    EXPECT_EQ(seen.back().pages, 0); // not a PDF: no total
    EXPECT_FALSE(vk::request_cancelled());

    // A cancel ends the request, and the request alone.
    seen.clear();
    script("sleep 30");
    vk::begin_request(2);
    vk::request_file(1);
    vk::set_wait_hooks({[] {
        usleep(100 * 1000);
        vk::cancel_from_sheet();
    }});
    EXPECT_FALSE(run());
    EXPECT_TRUE(vk::request_cancelled());
    vk::end_request();
    EXPECT_FALSE(vk::request_cancelled());
}

} // namespace
