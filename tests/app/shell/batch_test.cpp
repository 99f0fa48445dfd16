// --batch end to end: the real application, its script and Ghostscript.
#include "platform/folders/folders.h"
#include "platform/processes/processes.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using vktest::quote;
using vktest::TempDir;

const std::string kApp = std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents/MacOS/Vellumkit";

// An EPS figure of w x h points, drawn with `lines` path lines.
std::string figure(int w, int h, int lines = 1) {
    std::string s = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(w) + " " +
                    std::to_string(h) + "\n%%EndComments\n";
    for (int i = 0; i < lines; ++i)
        s += std::to_string(i % w) + " 0 moveto " + std::to_string(w - i % w) + " " +
             std::to_string(h) + " lineto stroke\n";
    return s + "%%EOF\n";
}

struct Pdf {
    double width = 0, height = 0;
    int pages = 0;
};

Pdf pdfinfo(const std::string& path) {
    std::string out = vktest::run("pdfinfo " + quote(path) + " 2>/dev/null");
    Pdf p;
    if (auto s = out.find("Page size:"); s != std::string::npos)
        std::sscanf(out.c_str() + s + 10, "%lf x %lf", &p.width, &p.height);
    if (auto s = out.find("Pages:"); s != std::string::npos)
        p.pages = std::atoi(out.c_str() + s + 6);
    return p;
}

off_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

using vktest::entries;

struct BatchTest : ::testing::Test {
    TempDir dir;
    void SetUp() override { ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0); }
    // runtime: where XDG_RUNTIME_DIR points; empty: unset, with TMPDIR there instead.
    std::string env(const std::string& runtime) const {
        std::string e =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR ASAN_OPTIONS=detect_leaks=0 "
            "XDG_CONFIG_HOME=" +
            quote(dir / "cfg") + " ";
        return e +
               (runtime.empty() ? "TMPDIR=" + quote(dir / "tmp")
                                : "XDG_RUNTIME_DIR=" + quote(runtime)) +
               " ";
    }
    // A time limit, so that a run that hangs fails instead of blocking the suite.
    std::string batch(const std::string& args, int* status = nullptr, bool runtime = true) {
        return vktest::run("timeout 60 " + env(runtime ? dir / "run" : "") + quote(kApp) +
                               " --batch " + args + " 2>&1",
                           status);
    }
};

TEST_F(BatchTest, TwoProcessesConvertingAtOnceBothGetTheirOwnPdf) {
    // Large enough that the two runs overlap for a good while.
    vktest::write_file(dir / "a.eps", figure(200, 100, 120000));
    vktest::write_file(dir / "b.eps", figure(300, 250, 160000));
    int status = -1;
    batch(quote(dir / "a.eps"), &status);
    ASSERT_EQ(status, 0);
    batch(quote(dir / "b.eps"), &status);
    ASSERT_EQ(status, 0);
    const off_t aSize = size_of(dir / "a.pdf"), bSize = size_of(dir / "b.pdf");
    for (int round = 0; round < 3; ++round) {
        int sa = -1, sb = -1;
        std::string oa, ob;
        std::thread ta([&] { oa = batch(quote(dir / "a.eps"), &sa); });
        std::thread tb([&] { ob = batch(quote(dir / "b.eps"), &sb); });
        ta.join();
        tb.join();
        EXPECT_EQ(sa, 0) << oa;
        EXPECT_EQ(sb, 0) << ob;
        Pdf a = pdfinfo(dir / "a.pdf"), b = pdfinfo(dir / "b.pdf");
        EXPECT_EQ(a.pages, 1);
        EXPECT_EQ(b.pages, 1);
        EXPECT_NEAR(a.width, 200, 0.5);
        EXPECT_NEAR(a.height, 100, 0.5);
        EXPECT_NEAR(b.width, 300, 0.5);
        EXPECT_NEAR(b.height, 250, 0.5);
        // A truncated figure would give a smaller PDF than the one made alone.
        EXPECT_NEAR(double(size_of(dir / "a.pdf")), double(aSize), aSize * 0.005)
            << "round " << round;
        EXPECT_NEAR(double(size_of(dir / "b.pdf")), double(bSize), bSize * 0.005)
            << "round " << round;
    }
    EXPECT_EQ(entries(dir / "run/vellumkit"), std::vector<std::string>{})
        << "temporary folders left";
}

// The window keeps the first and last part of a flood of tool output; a
// batch prints all of it.
TEST_F(BatchTest, AFloodOfToolOutputIsPrintedWhole) {
    // 120 000 lines of about 62 bytes: past what the window keeps.
    vktest::write_file(dir / "loud.ps",
                       "%!PS\n0 1 119999 { (a line of a document that says far too "
                       "much, number ) print == } for\nshowpage\n");
    int st = -1;
    std::string out = batch(quote(dir / "loud.ps"), &st);
    EXPECT_EQ(st, 0) << out.substr(0, 2000);
    EXPECT_GT(out.size(), 6'500'000u);
    EXPECT_EQ(out.find("left out here"), std::string::npos);
    const std::string line = "\na line of a document that says far too much, number ";
    std::size_t first = out.find(line + "0\n"), last = out.find(line + "119999\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    std::string lines = out.substr(first + 1, last + line.size() + 6 - first);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 120000);
    for (int n : {1, 54321, 119998})
        EXPECT_NE(lines.find(line + std::to_string(n) + "\n"), std::string::npos) << n;
    EXPECT_NE(out.find("\nProcessing complete.\n"), std::string::npos);
}

TEST_F(BatchTest, FoldersOfDeadRunsAreRemovedAtStartUp) {
    // A pid that no process holds.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string parent = dir / "run/vellumkit";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    std::string stale = parent + "/" + std::to_string(dead) + "-4242-Qx7zPq";
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    vktest::write_file(stale + "/tmp1.eps", std::string(100000, '%'));
    vktest::write_file(dir / "fig.eps", figure(50, 40));
    int status = -1;
    std::string out = batch(quote(dir / "fig.eps"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(entries(parent), std::vector<std::string>{});
}

TEST_F(BatchTest, AFolderThatCannotBeMadeSafeRunsNothing) {
    vktest::write_file(dir / "fig.eps", figure(50, 40));
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0777), 0);
    const std::string fallback = dir / ("tmp/vellumkit-" + std::to_string(getuid()));
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool runtime;
    } cases[] = {
        {"a link", [&] { symlink((dir / "elsewhere").c_str(), (dir / "run/vellumkit").c_str()); },
         true},
        {"open to others",
         [&] {
             mkdir((dir / "run/vellumkit").c_str(), 0700);
             chmod((dir / "run/vellumkit").c_str(), 0777);
         },
         true},
        // Without a runtime folder: another user's folder planted where ours goes.
        {"another user's",
         [&] {
             mkdir(fallback.c_str(), 0700);
             ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        if (!c.runtime && geteuid() != 0) continue; // only root can plant another user's folder
        c.plant();
        int status = -1;
        std::string out = batch(quote(dir / "fig.eps"), &status, c.runtime);
        EXPECT_EQ(status, 1) << c.what << "\n" << out;
        EXPECT_NE(out.find("The temporary folder cannot be used"), std::string::npos)
            << c.what << "\n"
            << out;
        EXPECT_NE(out.find("Nothing was run."), std::string::npos) << c.what;
        EXPECT_EQ(out.find("Converting"), std::string::npos) << c.what << "\n" << out;
        EXPECT_FALSE(vktest::exists(dir / "fig.pdf")) << c.what;
        EXPECT_EQ(entries(dir / "elsewhere"), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(entries(fallback), std::vector<std::string>{}) << c.what;
        unlink((dir / "run/vellumkit").c_str());
        rmdir((dir / "run/vellumkit").c_str());
    }
}

TEST_F(BatchTest, InputsThatAreNotFilesAreRefusedAtOnceWithTheirNames) {
    ASSERT_EQ(mkfifo((dir / "pipe.eps").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "pipe.ps").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.eps").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "folder.ps").c_str(), 0700), 0);
    vktest::write_file(dir / "fig.eps", figure(60, 30));
    int status = -1;
    std::string out = batch(quote(dir / "pipe.eps") + " " + quote(dir / "pipe.ps") + " " +
                                quote(dir / "zero.eps") + " " + quote(dir / "folder.ps") + " " +
                                quote(dir / "fig.eps"),
                            &status);
    EXPECT_EQ(status, 1) << out; // 124 would be the time limit
    for (const char* name : {"pipe.eps", "pipe.ps", "zero.eps", "folder.ps"})
        EXPECT_NE(out.find(dir / name + " is not a regular file; it was not converted."),
                  std::string::npos)
            << name << "\n"
            << out;
    EXPECT_NEAR(pdfinfo(dir / "fig.pdf").width, 60, 0.5) << out;
}

TEST_F(BatchTest, APreferencesFileThatIsNoFileIsLeftAloneAndDoesNotHang) {
    ASSERT_EQ(mkdir((dir / "cfg").c_str(), 0700), 0);
    const std::string prefs = dir / "cfg/VellumkitPrefsDF";
    vktest::write_file(dir / "fig.eps", figure(60, 30));
    struct Case {
        const char* what;
        int (*plant)(const char* path);
        bool (*still)(const struct stat& st);
    } cases[] = {
        {"a FIFO", [](const char* p) { return mkfifo(p, 0600); },
         [](const struct stat& st) { return S_ISFIFO(st.st_mode); }},
        {"a link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); },
         [](const struct stat& st) { return S_ISLNK(st.st_mode); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.plant(prefs.c_str()), 0) << c.what;
        int status = -1;
        std::string out = batch(quote(dir / "fig.eps"), &status);
        EXPECT_EQ(status, 0) << c.what << "\n" << out;
        EXPECT_NE(out.find("The preferences file \"" + prefs + "\" is not a regular file."),
                  std::string::npos)
            << c.what << "\n"
            << out;
        struct stat st {};
        ASSERT_EQ(lstat(prefs.c_str(), &st), 0);
        EXPECT_TRUE(c.still(st)) << c.what << ": replaced";
        EXPECT_NEAR(pdfinfo(dir / "fig.pdf").width, 60, 0.5) << out;
        unlink(prefs.c_str());
    }
}

// Elapsed times differ from run to run; everything else must not.
std::string without_times(std::string text) {
    const std::string key = "Elapsed time = ";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
        auto end = text.find(" sec.", at);
        text.replace(at + key.size(), end - at - key.size(), "#");
    }
    return text;
}

TEST_F(BatchTest, ParallelRunsGiveTheSerialOutputsAndTextInTheOrderGiven) {
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) {
        std::string name = "fig" + std::to_string(i) + ".eps";
        vktest::write_file(dir / name, figure(40 + 10 * i, 90 - 5 * i, 50 * i + 1));
        names.push_back(name);
    }
    // One that fails among them, and a PostScript page.
    vktest::write_file(dir / "bad.ps", "%!PS\n/nosuchthing load\n");
    names.insert(names.begin() + 4, "bad.ps");
    vktest::write_file(dir / "page.ps", "%!PS\n0 0 moveto 100 100 lineto stroke showpage\n");
    names.push_back("page.ps");
    std::string args;
    for (const std::string& n : names)
        args += quote(dir / n) + " ";

    int status = -1;
    batch(quote(dir / "page.ps"), &status); // makes the preferences file
    std::string serial = batch("-j 1 " + args, &status);
    EXPECT_EQ(status, 1) << serial;
    std::vector<Pdf> boxes;
    for (const std::string& n : names) {
        std::string pdf = dir / (n.substr(0, n.rfind('.')) + ".pdf");
        boxes.push_back(pdfinfo(pdf));
        unlink(pdf.c_str());
    }
    std::string parallel = batch("-j 4 " + args, &status);
    EXPECT_EQ(status, 1) << parallel;
    EXPECT_EQ(without_times(parallel), without_times(serial));
    for (std::size_t i = 0; i < names.size(); ++i) {
        Pdf p = pdfinfo(dir / (names[i].substr(0, names[i].rfind('.')) + ".pdf"));
        EXPECT_EQ(p.pages, i == 4 ? 0 : 1) << names[i];
        EXPECT_EQ(p.pages, boxes[i].pages) << names[i];
        EXPECT_EQ(p.width, boxes[i].width) << names[i];
        EXPECT_EQ(p.height, boxes[i].height) << names[i];
    }
    EXPECT_EQ(boxes[4].pages, 0) << "bad.ps converted";
    EXPECT_NEAR(boxes[0].width, 40, 0.5);
    EXPECT_EQ(entries(dir / "run/vellumkit"), std::vector<std::string>{})
        << "temporary folders left";

    // Without a failure the status is 0.
    std::string good = batch(quote(dir / "fig1.eps") + " " + quote(dir / "page.ps"), &status);
    EXPECT_EQ(status, 0) << good;

    for (const char* bad : {"-j 0", "-jx", "-j", "-j 2000"}) {
        batch(std::string(bad) + " " + quote(dir / "page.ps"), &status);
        EXPECT_EQ(status, 2) << bad;
    }
}

// --json: one object a file, in the order given, read back with Python's
// own JSON parser; the console's text goes to standard error.
TEST_F(BatchTest, JsonLinesTellEachFileSVerdictAndSize) {
    vktest::write_file(dir / "fig.eps", figure(120, 80));
    vktest::write_file(dir / "bad.ps", "%!PS\n/nosuchthing load\n");
    vktest::write_file(dir / "empty.ps", "");
    vktest::write_file(dir / "page.ps", "%!PS\n0 0 moveto 100 100 lineto stroke showpage\n");
    int status = -1;
    batch(quote(dir / "page.ps"), &status); // makes the preferences file and page.pdf
    vktest::write_file(dir / "bad.pdf", vktest::read_file(dir / "page.pdf"));
    const std::string args = quote(dir / "fig.eps") + " " + quote(dir / "bad.ps") + " " +
                             quote(dir / "empty.ps") + " " + quote(dir / "page.ps");
    const std::string reader =
        "python3 -c 'import json,sys\n"
        "for line in sys.stdin:\n"
        "    d = json.loads(line)\n"
        "    print(d[\"input\"].rsplit(\"/\", 1)[1], d[\"output\"].rsplit(\"/\", 1)[1], "
        "d[\"verdict\"],"
        " d[\"width\"], d[\"height\"], d[\"pages\"], d[\"older_kept\"], d[\"error\"][:40],"
        " d[\"seconds\"] >= 0, sep=\"|\")'";
    // The page is the default paper of this machine's Ghostscript.
    const Pdf page = pdfinfo(dir / "page.pdf");
    auto points = [](double v) { return std::to_string(int(std::lround(v))); };
    // A failed run gives no size, even where the older file is kept.
    const std::string expected =
        "fig.eps|fig.pdf|done|120|80|1|False||True\n"
        "bad.ps|bad.pdf|failed|0|0|0|True|Error: /undefined in --load--|True\n"
        "empty.ps|empty.pdf|failed|0|0|0|False|" +
        (dir / "empty.ps is empty; nothing was converted.").substr(0, 40) + "|True\n" +
        "page.ps|page.pdf|done|" + points(page.width) + "|" + points(page.height) +
        "|1|False||True\n";
    for (const char* jobs : {"-j 1", "-j 3"}) {
        SCOPED_TRACE(jobs);
        const std::string cmd =
            "timeout 60 " + env(dir / "run") + quote(kApp) + " --batch " + jobs + " --json " + args;
        std::string parsed =
            vktest::run(cmd + " 2>" + quote(dir / "err.txt") + " | " + reader + " 2>&1");
        EXPECT_EQ(parsed, expected);
        vktest::run(cmd + " >/dev/null 2>/dev/null", &status);
        EXPECT_EQ(status, 1);
        const std::string err = vktest::read_file(dir / "err.txt");
        EXPECT_NE(err.find("Converting " + dir / "fig.eps"), std::string::npos) << err;
        EXPECT_EQ(err.find("{\"input\""), std::string::npos) << err;
    }
    vktest::run("timeout 60 " + env(dir / "run") + quote(kApp) + " --json " +
                    quote(dir / "page.ps") + " >/dev/null 2>&1",
                &status);
    EXPECT_EQ(status, 2) << "--json without --batch";
}

// A batch starts with the C and C++ runtimes alone: Qt is the window's
// module, MuPDF (and the dozen libraries it needs) the PDF module's, which
// --json loads to measure; the legacy bundle measures through its link to
// the current bundle's module.
TEST_F(BatchTest, TheExecutableNeedsOnlyTheRuntimesAndJsonStillMeasures) {
    const std::set<std::string> runtimes = {"libc.so.6", "libm.so.6", "libstdc++.so.6",
                                            "libgcc_s.so.1"};
    vktest::write_file(dir / "fig.eps", figure(90, 45));
    for (const char* bundle : {"/Vellumkit.app", "/Vellumkit Legacy.app"}) {
        SCOPED_TRACE(bundle);
        const std::string app = std::string(VK_BINARY_DIR) + bundle + "/Contents/MacOS/Vellumkit";
        int status = -1;
        std::istringstream needed(vktest::run("readelf -d " + quote(app) +
                                                  " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'",
                                              &status));
        ASSERT_EQ(status, 0);
        int count = 0;
        for (std::string lib; std::getline(needed, lib); ++count) {
            // The sanitizers' runtimes in the test build; the loader, named
            // by a C++ runtime linked in.
            if (lib.rfind("libasan.so", 0) != 0 && lib.rfind("libubsan.so", 0) != 0 &&
                lib.rfind("ld-linux", 0) != 0) {
                EXPECT_TRUE(runtimes.count(lib)) << lib << " is loaded at every start";
            }
        }
        EXPECT_GE(count, 2);
        const std::string json =
            vktest::run("timeout 60 " + env(dir / "run") + quote(app) + " --batch --json " +
                        quote(dir / "fig.eps") + " 2>/dev/null");
        EXPECT_NE(json.find("\"width\":90,\"height\":45,\"pages\":1,"), std::string::npos) << json;
    }
}

// --- a batch started directly, its descendants watched ----------------------

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The batch as a child of ours, without a shell between: its output into the
// descriptors given, in a process group of its own (as a terminal's job).
struct Launched {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;

    // Waits for its end at most `limit`; true when it ended.
    bool wait(std::chrono::milliseconds limit) {
        auto until = Clock::now() + limit;
        while (!ended && Clock::now() < until) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                ended = true;
            else
                std::this_thread::sleep_for(10ms);
        }
        return ended;
    }
    ~Launched() {
        if (pid > 0 && !ended) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool gone(pid_t pid) {
    // A zombie has gone as far as its work goes.
    std::string stat = vktest::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!gone(pid) && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return gone(pid);
}

// The first gs below root, once it runs; 0 when none came within 20 s.
pid_t wait_for_gs(pid_t root) {
    auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
        if (pid_t gs = vk::processes::find_descendant(root, "gs")) return gs;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// The processes named gs below root whose command line holds `naming`.
std::vector<pid_t> gs_below(pid_t root, const std::string& naming = "") {
    std::vector<pid_t> found;
    for (const std::string& e : entries("/proc")) {
        pid_t pid = pid_t(std::atoi(e.c_str()));
        if (pid <= 0 || pid == root) continue;
        std::string comm = vktest::read_file("/proc/" + e + "/comm");
        if (comm != "gs\n" || !vk::processes::descends_from(pid, root, 6)) continue;
        if (vktest::read_file("/proc/" + e + "/cmdline").find(naming) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

struct StopTest : BatchTest {
    void launch(Launched& l, const std::vector<std::string>& args, int out, int err) {
        std::vector<std::string> argv = {kApp, "--batch"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string cfg = dir / "cfg", run = dir / "run";
        l.pid = fork();
        if (l.pid == 0) {
            setpgid(0, 0);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> v;
            for (std::string& a : argv)
                v.push_back(a.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        setpgid(l.pid, l.pid);
    }
    // Nothing of a stopped run left: its temporary beside the output, and
    // the temporary folders of the batch and its workers.
    void expect_nothing_left(const char* what) {
        for (const std::string& e : entries(dir.path()))
            EXPECT_EQ(e.find(".vk-tmp"), std::string::npos) << what << ": " << e;
        EXPECT_EQ(entries(dir / "run/vellumkit"), std::vector<std::string>{}) << what;
    }
};

// Ghostscript spins on this for ever.
const char kLoop[] = "%!PS\n{} loop\n";

TEST_F(StopTest, AStoppedBatchStopsItsConversionsAndEndsByTheSignal) {
    vktest::write_file(dir / "loop.ps", kLoop);
    vktest::write_file(dir / "loop2.ps", kLoop);
    vktest::write_file(dir / "fig.eps", figure(50, 40));
    struct Case {
        const char* what;
        int sig;
        bool group; // sent to the batch's whole process group, as a terminal's Ctrl-C is
        std::vector<std::string> args;
    } cases[] = {
        {"SIGTERM, serial", SIGTERM, false, {"-j", "1", dir / "loop.ps", dir / "fig.eps"}},
        {"Ctrl-C, serial", SIGINT, true, {dir / "loop.ps", dir / "fig.eps"}},
        {"SIGTERM, two workers",
         SIGTERM,
         false,
         {"-j", "2", dir / "loop.ps", dir / "loop2.ps", dir / "fig.eps"}},
        {"Ctrl-C, two workers",
         SIGINT,
         true,
         {"-j", "2", dir / "loop.ps", dir / "loop2.ps", dir / "fig.eps"}},
        {"SIGHUP, two workers", SIGHUP, false, {"-j", "2", dir / "loop.ps", dir / "loop2.ps"}},
    };
    int null = open("/dev/null", O_WRONLY);
    for (const Case& c : cases) {
        unlink((dir / "fig.pdf").c_str());
        int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Launched batch;
        launch(batch, c.args, out, null);
        close(out);
        pid_t gs = wait_for_gs(batch.pid);
        ASSERT_NE(gs, 0) << c.what;
        // With two workers, both loops are under way.
        if (c.args[1] == "2") {
            auto until = Clock::now() + 20s;
            while (gs_below(batch.pid).size() < 2 && Clock::now() < until)
                std::this_thread::sleep_for(20ms);
        }
        kill(c.group ? -batch.pid : batch.pid, c.sig);
        ASSERT_TRUE(batch.wait(10s)) << c.what << ": the batch did not end";
        EXPECT_TRUE(WIFSIGNALED(batch.status) && WTERMSIG(batch.status) == c.sig)
            << c.what << ": status " << batch.status;
        EXPECT_TRUE(gone_within(gs, 3s)) << c.what << ": gs still runs";
        EXPECT_EQ(vk::processes::find_descendant(batch.pid, "gs"), 0) << c.what;
        std::string text = vktest::read_file(dir / "out.txt");
        EXPECT_NE(text.find("User cancelled processing."), std::string::npos) << c.what << text;
        // No file was begun after the stop.
        EXPECT_FALSE(vktest::exists(dir / "fig.pdf")) << c.what;
        expect_nothing_left(c.what);
    }
    close(null);
}

TEST_F(StopTest, AKilledWorkersRunIsStoppedBeforeItsFileIsReported) {
    // Long enough to be caught running, short enough that it would publish
    // well within the wait below if it were left alone.
    vktest::write_file(dir / "slow.ps",
                       "%!PS\n0 1 100000000 { pop } for\n0 0 moveto 9 9 lineto stroke showpage\n");
    vktest::write_file(dir / "fig.eps", figure(50, 40));
    int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    Launched batch;
    launch(batch, {"-j", "2", dir / "slow.ps", dir / "fig.eps"}, out, null);
    close(out);
    close(null);
    // The slow figure's Ghostscript, not the other one's.
    pid_t gs = 0;
    for (auto until = Clock::now() + 20s; gs == 0 && Clock::now() < until;) {
        std::vector<pid_t> slow = gs_below(batch.pid, "slow.ps");
        if (!slow.empty())
            gs = slow.front();
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(gs, 0);
    // The worker: the one of gs's ancestors whose parent is the batch.
    pid_t line[6];
    int n = vk::processes::ancestry(gs, line, 6);
    pid_t worker = 0;
    for (int i = 0; i < n; ++i)
        if (vk::processes::parent_of(line[i]) == batch.pid) worker = line[i];
    ASSERT_NE(worker, 0);
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(batch.wait(20s)) << "the batch did not end";
    EXPECT_TRUE(WIFEXITED(batch.status) && WEXITSTATUS(batch.status) == 1) << batch.status;
    EXPECT_TRUE(gone(gs)) << "gs still runs after the batch reported";
    std::string text = vktest::read_file(dir / "out.txt");
    EXPECT_NE(text.find(dir / "slow.ps" + ": the conversion ended abnormally (signal 9)."),
              std::string::npos)
        << text;
    EXPECT_NEAR(pdfinfo(dir / "fig.pdf").width, 50, 0.5) << text;
    // What gs would have written never comes.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(vktest::exists(dir / "slow.pdf"));
    expect_nothing_left("killed worker");
}

// A batch killed outright cannot stop its runs itself: they are stopped all
// the same, their outputs never appear and their temporaries go.
TEST_F(StopTest, AKilledBatchsRunsAreStoppedAndPublishNothing) {
    // Some seconds of Ghostscript: caught running, and soon enough done to
    // publish if it were left alone.
    const std::string slow = "%!PS\n0 1 300000000 { pop } for\n0 0 moveto 9 9 lineto stroke "
                             "showpage\n";
    vktest::write_file(dir / "slow.ps", slow);
    vktest::write_file(dir / "slow2.ps", slow);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::size_t running; // the Ghostscripts to catch running
        bool group;          // its whole process group killed, workers and all
    } cases[] = {
        {"serial", {dir / "slow.ps"}, 1, false},
        {"two workers", {"-j", "2", dir / "slow.ps", dir / "slow2.ps"}, 2, false},
        {"serial, its group", {dir / "slow.ps"}, 1, true},
        {"two workers, their group", {"-j", "2", dir / "slow.ps", dir / "slow2.ps"}, 2, true},
    };
    int null = open("/dev/null", O_WRONLY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Launched batch;
        launch(batch, c.args, null, null);
        std::vector<pid_t> gs;
        for (auto until = Clock::now() + 20s; gs.size() < c.running && Clock::now() < until;)
            if ((gs = gs_below(batch.pid)).size() < c.running) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(gs.size(), c.running);
        std::vector<pid_t> scripts;
        for (pid_t g : gs)
            scripts.push_back(vk::processes::parent_of(g));
        ASSERT_EQ(kill(c.group ? -batch.pid : batch.pid, SIGKILL), 0);
        ASSERT_TRUE(batch.wait(5s));
        for (pid_t g : gs) {
            EXPECT_TRUE(gone_within(g, 3s)) << "gs still runs";
            if (!gone(g)) kill(g, SIGKILL);
        }
        for (pid_t p : scripts)
            EXPECT_TRUE(gone_within(p, 3s)) << "its script still runs";
        EXPECT_FALSE(vktest::exists(dir / "slow.pdf"));
        EXPECT_FALSE(vktest::exists(dir / "slow2.pdf"));
        for (const std::string& e : entries(dir.path()))
            EXPECT_EQ(e.find(".vk-tmp"), std::string::npos) << e;
        // The temporary folders of the batch and its workers go last.
        for (auto until = Clock::now() + 3s;
             !entries(dir / "run/vellumkit").empty() && Clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(entries(dir / "run/vellumkit"), std::vector<std::string>{});
    }
    close(null);
}

// Reads what a pseudo-terminal's other end shows until it has no writer.
std::string read_all(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break; // EIO once the last writer has gone
        got.append(buf, std::size_t(n));
    }
    return got;
}

TEST_F(StopTest, ATerminalSeesProgressAndASummaryAndNothingElseChanges) {
    vktest::write_file(dir / "a.eps", figure(50, 40));
    vktest::write_file(dir / "bad.ps", "%!PS\n/nosuchthing load\n");
    vktest::write_file(dir / "b.eps", figure(70, 30));
    vktest::write_file(dir / "empty.eps", "");
    vktest::write_file(dir / "flat.eps",
                       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 0 30\n"); // no area
    ASSERT_EQ(mkfifo((dir / "pipe.ps").c_str(), 0600), 0);
    const std::vector<std::string> names = {"a.eps", "bad.ps",   "empty.eps",
                                            "b.eps", "flat.eps", "pipe.ps"};
    batch(quote(dir / "a.eps")); // the preferences file, once
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::string> args = {"-j", jobs};
        for (const std::string& n : names)
            args.push_back(dir / n);
        const std::string summary = "6 files: 2 converted, 4 failed: " + dir / "bad.ps" + ", " +
                                    dir / "empty.eps" + ", " + dir / "flat.eps" + ", " +
                                    dir / "pipe.ps" + "\n";

        // Standard error a terminal.
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        int out = open((dir / "tty-out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Launched onTty;
        launch(onTty, args, out, slave);
        close(out);
        close(slave);
        std::string shown = read_all(master);
        close(master);
        ASSERT_TRUE(onTty.wait(30s));
        EXPECT_EQ(WEXITSTATUS(onTty.status), 1);
        // The line starts at nothing done and is redrawn in place as files end.
        EXPECT_EQ(shown.rfind("\r0/6 done, 0 failed, 0 s\033[K", 0), 0u) << shown;
        for (const char* step : {"1/6 done, 0 failed", "2/6 done, 1 failed", "6/6 done, 4 failed"})
            EXPECT_NE(shown.find(std::string("\r") + step), std::string::npos) << step << shown;
        // Cleared before the summary, which stands alone on the last line.
        ASSERT_GE(shown.size(), summary.size() + 5);
        std::string last = shown.substr(shown.size() - summary.size() - 5);
        EXPECT_EQ(last, "\r\033[K" + summary.substr(0, summary.size() - 1) + "\r\n") << shown;

        // Standard error a pipe: the summary alone.
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        out = open((dir / "pipe-out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Launched onPipe;
        launch(onPipe, args, out, err[1]);
        close(out);
        close(err[1]);
        std::string said = read_all(err[0]);
        close(err[0]);
        ASSERT_TRUE(onPipe.wait(30s));
        EXPECT_EQ(said, summary);

        // Standard output the same either way; the refusals are in it.
        std::string ttyOut = vktest::read_file(dir / "tty-out.txt");
        EXPECT_EQ(without_times(ttyOut), without_times(vktest::read_file(dir / "pipe-out.txt")));
        for (const std::string& refusal :
             {dir / "empty.eps is empty; nothing was converted.",
              "The bounding box of " + dir / "flat.eps" + " has no area",
              dir / "pipe.ps is not a regular file; it was not converted."})
            EXPECT_NE(ttyOut.find(refusal), std::string::npos) << refusal << "\n" << ttyOut;
    }
}

} // namespace
