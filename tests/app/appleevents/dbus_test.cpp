// The scripting interface, driven with gdbus against the real application on
// a private session bus (each test process runs under its own
// dbus-run-session).
#include "tests/support/private_bus.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace {

using vktest::quote;
using vktest::TempDir;

const std::string kApp = std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents/MacOS/Vellumkit";

std::string eps_text(int w, int h) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(w) + " " +
           std::to_string(h) + "\n%%EndComments\n0 0 moveto 10 10 lineto stroke\n%%EOF\n";
}

// A PostScript file that keeps Ghostscript busy for a few seconds of its
// own time, however fast the machine.
const char* kSlowPs =
    "%!PS\n/t0 usertime def { usertime t0 sub 4000 gt { exit } if } loop\nshowpage\n";

double page_width(const std::string& pdf) {
    std::string out = vktest::run("pdfinfo " + quote(pdf) + " 2>/dev/null");
    auto s = out.find("Page size:");
    double w = 0, h = 0;
    if (s != std::string::npos) std::sscanf(out.c_str() + s + 10, "%lf x %lf", &w, &h);
    return w;
}

// A request that runs nothing when accepted: the busy rule comes before the
// check of its missing input. call is a gdbus call up to the method.
std::string busy_probe(const std::string& call, const TempDir& dir) {
    return call + "org.vellumkit.Vellumkit.Convert " + quote(dir / "nope.eps") + " " +
           quote(dir / "nope.pdf") + " 2>&1";
}

// Sends the probe until it is refused as busy (for a few seconds at most);
// returns the last answer.
std::string until_busy(const std::string& probe) {
    std::string out;
    for (int i = 0; i < 500; ++i) {
        out = vktest::run(probe);
        if (out.find("Error.Busy") != std::string::npos) break;
        usleep(10 * 1000);
    }
    return out;
}

// Waits up to seconds for the child pid to end; pid is 0 then, and status
// holds its wait status.
void wait_for_exit(pid_t& pid, int& status, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            return;
        }
        usleep(10 * 1000);
    }
}

// A bus daemon of the test's own: a session bus listening on socket, body
// the rest of its configuration (written to config), once its socket is
// there (or after three seconds).
pid_t start_bus_daemon(const std::string& config, const std::string& socket,
                       const std::string& body) {
    vktest::write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            socket + "</listen>" + body + "</busconfig>\n");
    pid_t daemon = fork();
    if (daemon == 0) {
        execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + config).c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 300 && !vktest::exists(socket); ++i)
        usleep(10 * 1000);
    return daemon;
}

// The application, offscreen and quiet, its settings in cfg, with env's
// variables set (or, with no value, unset) in its environment.
pid_t spawn_app(const std::string& cfg, const std::vector<std::string>& args,
                const std::vector<std::pair<const char*, const char*>>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
        for (const auto& [name, value] : env)
            value ? setenv(name, value, 1) : unsetenv(name);
        std::vector<char*> argv{const_cast<char*>(kApp.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(kApp.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

struct DbusTest : ::testing::Test {
    TempDir dir;
    pid_t app = 0;

    std::string env() const {
        return "env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 XDG_CONFIG_HOME=" +
               quote(dir / "cfg") + " XDG_RUNTIME_DIR=" + quote(dir.path()) + " ";
    }
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
        app = launch();
        ASSERT_TRUE(wait_for_name()) << "the application did not claim its bus name";
    }
    void TearDown() override {
        if (app > 0) {
            kill(app, SIGKILL);
            waitpid(app, nullptr, 0);
        }
    }
    pid_t launch(const std::vector<std::string>& args = {}) {
        return spawn_app(dir / "cfg", args, {{"XDG_RUNTIME_DIR", dir.path().c_str()}});
    }
    bool wait_for_name() {
        for (int i = 0; i < 500; ++i) {
            std::string out =
                vktest::run("gdbus call --session --dest org.freedesktop.DBus --object-path "
                            "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                            "org.vellumkit.Vellumkit 2>/dev/null");
            if (out.find("true") != std::string::npos) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    // gdbus call; returns what it printed (stdout and stderr), status through st.
    std::string call(const std::string& method, const std::string& args, int* st = nullptr,
                     const std::string& iface = "org.vellumkit.Vellumkit", int timeout = 120) {
        return vktest::run(
            "gdbus call --session --timeout " + std::to_string(timeout) +
                " --dest org.vellumkit.Vellumkit --object-path /org/vellumkit/Vellumkit --method " +
                iface + "." + method + " -- " + args + " 2>&1",
            st);
    }
    std::string console() { return call("ConsoleText", ""); }
};

// The private bus knows no activation files: nothing installed on the
// machine (a copy of this program above all) can be started by a request
// for a name that the application under test does not hold.
TEST_F(DbusTest, ThePrivateBusStartsNothingInstalled) {
    std::string out = vktest::run("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                  "/org/freedesktop/DBus --method "
                                  "org.freedesktop.DBus.ListActivatableNames 2>&1");
    EXPECT_EQ(out, "(['org.freedesktop.DBus'],)\n");
}

TEST_F(DbusTest, RequestsAndTheirReplies) {
    vktest::write_file(dir / "fig.eps", eps_text(120, 80));
    vktest::write_file(dir / "a.ps", "%!PS\nshowpage\n");
    mkdir((dir / "out").c_str(), 0755);
    struct Case {
        const char* method;
        std::string args;
        const char* reply; // what the reply or error holds
    } cases[] = {
        {"Convert", quote(dir / "fig.eps") + " " + quote(dir / "out/f.pdf"), "()"},
        {"Convert", quote(dir / "nope.eps") + " " + quote(dir / "out/f.pdf"),
         "Error.FileNotFound: -43"},
        {"Convert", quote(dir / "fig.eps") + " " + quote(dir / "nofolder/f.pdf"),
         "Error.FolderNotFound: -120"},
        {"Convert", "fig.eps " + quote(dir / "out/g.pdf"), "InvalidArgs"},
        {"Convert", "'' ''", "InvalidArgs"},
        {"PsToEps", "\"@as []\"", "(0,)"},
        {"PrintDocuments", "\"['" + dir / "a.ps" + "']\"", "Error.NotHandled: -1708"},
        {"Done", "", "()"},
        {"Execute", "'-q -dNODISPLAY -dBATCH -c \"(hello-from-gs) =\" -c quit' ''", "(0,)"},
        {"Execute", "'-q -dNODISPLAY -dBATCH' " + quote(dir / "missing"), "Error.FolderNotFound"},
        {"Execute", "'touch ran-a && touch ran-b; false || touch ran-c' " + quote(dir / "out"),
         "(0,)"},
        {"Convert", "42 43", "InvalidArgs"},
    };
    for (const Case& c : cases) {
        std::string out = call(c.method, c.args);
        EXPECT_NE(out.find(c.reply), std::string::npos) << c.method << " " << c.args << "\n" << out;
    }
    EXPECT_NEAR(page_width(dir / "out/f.pdf"), 120, 1);
    EXPECT_FALSE(vktest::exists(dir / "out/g.pdf"));
    for (const char* made : {"out/ran-a", "out/ran-b", "out/ran-c"})
        EXPECT_TRUE(vktest::exists(dir / made)) << made << ": the command line did not run whole";
    std::string text = console();
    // On a line of its own (gdbus shows the carriage returns as \r): Ghostscript
    // ran and printed, not only the echoed command.
    EXPECT_NE(text.find("\\rhello-from-gs\\r"), std::string::npos) << text;
    EXPECT_NE(text.find("Processing: gs -q -dNODISPLAY"), std::string::npos);
}

TEST_F(DbusTest, WrongArgumentTypesOrCountsAreRefusedByTheBus) {
    // dbus-send, a second client, sends what gdbus would not.
    for (const char* args :
         {"org.vellumkit.Vellumkit.Convert int32:1", "org.vellumkit.Vellumkit.Convert string:/a",
          "org.vellumkit.Vellumkit.Execute", "org.freedesktop.Application.Open string:x"}) {
        std::string out = vktest::run(
            std::string("dbus-send --session --print-reply --dest=org.vellumkit.Vellumkit "
                        "/org/vellumkit/Vellumkit ") +
            args + " 2>&1");
        EXPECT_NE(out.find("Error org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos)
            << args << out;
    }
    EXPECT_NE(call("ConsoleText", "").find("("), std::string::npos) << "the application went down";
}

// A command over its limit is refused whole: the reply and the console
// give the limit, and nothing of it runs. At the limit it runs.
TEST_F(DbusTest, CommandsOverTheLimitAreRefusedNeverCut) {
    mkdir((dir / "w").c_str(), 0755);
    // A shell line that marks that it ran, padded with a comment; cut
    // anywhere in the padding it would still run.
    auto shell_line = [](const std::string& mark, std::size_t size) {
        std::string t = "echo ran > " + mark + " # ";
        return t + std::string(size - t.size(), 'x');
    };
    auto gs_args = [](const std::string& mark, std::size_t size) {
        std::string t = "-q -dNODISPLAY -dBATCH -c \"(" + mark + ") = quit\"";
        return t + std::string(size - t.size(), ' ');
    };
    struct Case {
        std::string text;
        const char* mark;
        bool runs;
        const char* limit; // what the refusal names
    } cases[] = {
        {shell_line("over", 2068), "over", false, "at most 2047 bytes, and it had 2068"},
        {shell_line("over-by-one", 2048), "over-by-one", false,
         "at most 2047 bytes, and it had 2048"},
        {shell_line("at-limit", 2047), "at-limit", true, nullptr},
        {gs_args("gs-over", 2045), "gs-over", false, "at most 2044 bytes, and it had 2045"},
        {gs_args("gs-at-limit", 2044), "gs-at-limit", true, nullptr},
    };
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string refusal = "A command sent over the bus was refused";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark);
        const std::string before = console();
        std::string out = call("Execute", quote(c.text) + " " + quote(dir / "w"));
        const std::string after = console();
        // gdbus shows the console's carriage returns as \r.
        const std::string printed = std::string("\\r") + c.mark + "\\r";
        const bool ran = vktest::exists(dir / ("w/" + std::string(c.mark))) ||
                         count(after, printed) > count(before, printed);
        EXPECT_EQ(ran, c.runs) << out << after;
        if (c.runs) {
            EXPECT_EQ(out, "(0,)\n");
            continue;
        }
        EXPECT_NE(out.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << out;
        EXPECT_NE(out.find(c.limit), std::string::npos) << out;
        EXPECT_EQ(count(after, refusal), count(before, refusal) + 1) << after;
        EXPECT_EQ(count(after, c.limit), count(before, c.limit) + 1) << after;
        EXPECT_EQ(count(after, "Processing:"), count(before, "Processing:")) << after;
    }
}

TEST_F(DbusTest, OpenConvertsEveryDocumentInOrderBeforeItReplies) {
    std::vector<std::string> names = {"one.ps", "two.EPSF", "three.eps"};
    std::string list = "[";
    for (const std::string& n : names) {
        vktest::write_file(dir / n, n == "one.ps" ? "%!PS\nshowpage\n" : eps_text(50, 50));
        list += "'file://" + dir / n + "',";
    }
    list.back() = ']';
    std::string out = call("Open", "\"" + list + "\" {}", nullptr, "org.freedesktop.Application");
    EXPECT_EQ(out, "()\n");
    for (const char* pdf : {"one.pdf", "two.pdf", "three.pdf"})
        EXPECT_TRUE(vktest::exists(dir / pdf)) << pdf;
    std::string text = console();
    auto a = text.find("one.ps to"), b = text.find("two.EPSF to"), c = text.find("three.eps to");
    ASSERT_NE(c, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(DbusTest, BusyWhileARunIsUnderwayAndNothingIsLostOrDoubled) {
    vktest::write_file(dir / "slow.ps", kSlowPs);
    vktest::write_file(dir / "fig.eps", eps_text(30, 30));
    std::string first;
    std::thread slow([&] {
        first = call("Open", "\"['file://" + dir / "slow.ps" + "']\" {}", nullptr,
                     "org.freedesktop.Application");
    });
    // Wait until the run has started.
    for (int i = 0; i < 500 && console().find("Converting") == std::string::npos; ++i)
        usleep(10 * 1000);
    int refused = 0;
    std::vector<std::thread> flood;
    std::mutex m;
    for (int i = 0; i < 8; ++i)
        flood.emplace_back([&, i] {
            std::string out =
                i % 2 ? call("Convert", quote(dir / "fig.eps") + " " + quote(dir / "fig.pdf"))
                      : call("Execute", "'-q -dNODISPLAY -dBATCH' ''");
            std::lock_guard<std::mutex> lock(m);
            if (out.find("Error.Busy: Vellumkit is busy with ") != std::string::npos)
                ++refused;
            else
                ADD_FAILURE() << out;
        });
    for (auto& t : flood)
        t.join();
    EXPECT_EQ(refused, 8) << console();
    // Done is not subject to the busy rule and is answered, but only the
    // running script speaks for its run: this one ends nothing, and the
    // reply to Open comes once Ghostscript has written the PDF.
    EXPECT_EQ(call("Done", ""), "()\n");
    EXPECT_NE(
        call("PdfToDsc", quote(dir / "none.pdf") + " " + quote(dir / "none.ps")).find("Error.Busy"),
        std::string::npos)
        << "a Done from outside the script ended the run's wait";
    slow.join();
    EXPECT_EQ(first, "()\n");
    EXPECT_TRUE(vktest::exists(dir / "slow.pdf"));
    EXPECT_FALSE(vktest::exists(dir / "fig.pdf"));
    std::string text = console();
    EXPECT_EQ(text.find("Converting"), text.rfind("Converting")) << "something ran twice";
    EXPECT_EQ(text.find("Processing"), text.rfind("Processing")) << "a refused request ran";
}

TEST_F(DbusTest, CallerThatGoesAwayLeavesTheApplicationUp) {
    vktest::write_file(dir / "slow.ps", kSlowPs);
    int st = 0;
    call("Convert", quote(dir / "slow.ps") + " " + quote(dir / "slow.pdf"), &st,
         "org.vellumkit.Vellumkit", 1);
    EXPECT_NE(st, 0); // gdbus gave up
    for (int i = 0; i < 3000 && !vktest::exists(dir / "slow.pdf"); ++i)
        usleep(10 * 1000);
    EXPECT_TRUE(vktest::exists(dir / "slow.pdf"));
    vktest::write_file(dir / "fig.eps", eps_text(30, 30));
    for (int i = 0; i < 300; ++i) {
        if (call("Convert", quote(dir / "fig.eps") + " " + quote(dir / "fig.pdf")) == "()\n") break;
        usleep(20 * 1000); // the first run may still be finishing
    }
    EXPECT_TRUE(vktest::exists(dir / "fig.pdf"));
}

// File names are bytes: a Latin-1 name (not UTF-8) converts through Open's
// percent-encoded URI and through a second launch's hand-over, whose own
// status says it became its PDF.
TEST_F(DbusTest, NamesThatAreNotUtf8SurviveOpenAndTheHandOver) {
    const std::string latin1 = dir / "caf\xe9.ps", handed = dir / "na\xefve \xa7.ps";
    vktest::write_file(latin1, "%!PS\nshowpage\n");
    vktest::write_file(handed, "%!PS\nshowpage\n");
    EXPECT_EQ(call("Open", "\"['file://" + dir / "caf%E9.ps" + "']\" {}", nullptr,
                   "org.freedesktop.Application"),
              "()\n");
    EXPECT_TRUE(vktest::exists(dir / "caf\xe9.pdf"));
    int st = -1;
    std::string out = vktest::run(env() + quote(kApp) + " " + quote(handed) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(vktest::exists(dir / "na\xefve \xa7.pdf")) << out;
}

TEST_F(DbusTest, SecondLaunchHandsItsDocumentsOverAndQuitEnds) {
    vktest::write_file(dir / "late.eps", eps_text(64, 32));
    vktest::write_file(dir / "bad.ps", "%!PS\n/nosuchthing load\n");
    vktest::write_file(dir / "doc.pdf", "%PDF-1.4\n");
    // The second launch's status tells, as --batch does, whether every
    // document it handed over became its PDF.
    struct Case {
        std::vector<std::string> files;
        int status;
    } cases[] = {
        {{"late.eps"}, 0},
        {{"missing.eps"}, 1}, // refused by the running window
        {{"bad.ps"}, 1},      // its script failed
        {{"doc.pdf"}, 1},     // would replace itself
        {{"bad.ps", "late.eps"}, 1},
    };
    for (const Case& c : cases) {
        std::string args;
        for (const std::string& f : c.files)
            args += " " + quote(dir / f);
        int st = -1;
        std::string out = vktest::run(env() + quote(kApp) + args + " 2>&1", &st);
        EXPECT_EQ(st, c.status) << args << "\n" << out;
        if (c.status != 0) {
            EXPECT_NE(out.find("vellumkit: "), std::string::npos) << out;
        }
    }
    EXPECT_NEAR(page_width(dir / "late.pdf"), 64, 1);
    EXPECT_NE(console().find("late.eps to"), std::string::npos);

    EXPECT_EQ(call("Quit", ""), "()\n");
    int status = -1;
    wait_for_exit(app, status, 5);
    EXPECT_EQ(app, 0) << "the application did not quit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Its temporary folder went with it.
    EXPECT_EQ(vktest::run("ls -A " + quote(dir / "vellumkit")), "");
    // The frame was stored on the way out.
    std::string prefs = vktest::read_file(dir / "cfg/VellumkitPrefsDF");
    EXPECT_NE(prefs.find("GSWINDOW"), std::string::npos);
}

TEST_F(DbusTest, SecondLaunchDuringARunWaitsForItAndThenConverts) {
    vktest::write_file(dir / "slow.ps", kSlowPs);
    vktest::write_file(dir / "fig.eps", eps_text(48, 24));
    std::string first;
    std::thread slow(
        [&] { first = call("Convert", quote(dir / "slow.ps") + " " + quote(dir / "slow.pdf")); });
    // The busy rule comes before every other check: a request for a missing
    // file tells whether the run is under way without starting anything.
    auto busy = [&] {
        return call("PdfToDsc", quote(dir / "none.pdf") + " " + quote(dir / "none.ps"))
                   .find("Error.Busy") != std::string::npos;
    };
    for (int i = 0; i < 500 && !busy(); ++i)
        usleep(10 * 1000);
    ASSERT_TRUE(busy());
    int st = -1;
    std::string out =
        vktest::run(env() + quote(kApp) + " " + quote(dir / "fig.eps") + " 2>&1", &st);
    slow.join();
    EXPECT_EQ(first, "()\n");
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("waiting for its run to end"), std::string::npos) << out;
    EXPECT_NEAR(page_width(dir / "fig.pdf"), 48, 1);
    EXPECT_TRUE(vktest::exists(dir / "slow.pdf"));
}

// A document whose Ghostscript prints 8 MB: the window's console keeps its
// first and last part and says what it left out; ConsoleText is that text.
TEST_F(DbusTest, ConsoleTextOfAFloodIsTheBoundedConsole) {
    vktest::write_file(dir / "loud.ps",
                       "%!PS\n1 1 110000 { (a line of a document that prints far too much, "
                       "again and again and again) = pop } for\nshowpage\n");
    EXPECT_EQ(call("Convert", quote(dir / "loud.ps") + " " + quote(dir / "loud.pdf")), "()\n");
    std::string text = console();
    EXPECT_LT(text.size(), 7'000'000u);
    EXPECT_GT(text.size(), 4'000'000u);
    EXPECT_NE(text.find(" bytes of output left out here: the console keeps its first 1 MB and its "
                        "last 4 MB."),
              std::string::npos);
    EXPECT_LT(text.find("\\ra line of a document that prints"), 1000u) << text.substr(0, 600);
    EXPECT_NE(text.find("again\\r\\rProcessing complete."), std::string::npos);
}

// The window quits while a second launch waits on it. The document it is
// converting then is finished (the run ends before the process does), so
// that launch succeeds; a launch still waiting for another run says in words
// that its document was not converted. Nothing brings a window back (the bus
// here could start one from an activation file).
TEST(DbusQuit, AWaitingLaunchIsToldInWordsAndNoWindowComesBack) {
    TempDir dir;
    vktest::write_file(dir / "slow.ps", kSlowPs);
    vktest::write_file(dir / "fig.eps", eps_text(40, 40));
    vktest::run("mkdir -p " + quote(dir / "share/dbus-1/services"));
    vktest::make_executable(dir / "activate",
                            "#!/bin/sh\ntouch " + quote(dir / "activated") + "\nexit 1\n");
    vktest::write_file(dir / "share/dbus-1/services/org.vellumkit.Vellumkit.service",
                       "[D-BUS Service]\nName=org.vellumkit.Vellumkit\nExec=" + dir / "activate" +
                           "\n");
    const std::string script = R"(
app=$1 dir=$2
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$dir/cfg XDG_RUNTIME_DIR=$dir ASAN_OPTIONS=detect_leaks=0
call() { gdbus call --session --timeout 120 --dest org.vellumkit.Vellumkit --object-path /org/vellumkit/Vellumkit --method "org.vellumkit.Vellumkit.$@"; }
busy() { for _ in $(seq 1000); do call PdfToDsc "$dir/none.pdf" "$dir/none.ps" 2>&1 | grep -q Error.Busy && return; sleep 0.02; done; }
up() { "$app" >/dev/null 2>&1 & first=$!; gdbus wait --session --timeout 60 org.vellumkit.Vellumkit; }

# Quit while it converts the document handed over.
up
"$app" "$dir/slow.ps" >"$dir/during.txt" 2>&1 &
second=$!
busy
call Quit >/dev/null
wait $second; echo "status $?" >>"$dir/during.txt"
wait $first

# Quit while the launch waits for another run to end.
up
call Convert "$dir/slow.ps" "$dir/other.pdf" >/dev/null 2>&1 &
busy
"$app" "$dir/fig.eps" >"$dir/waiting.txt" 2>&1 &
second=$!
for _ in $(seq 1000); do grep -q "waiting for its run" "$dir/waiting.txt" && break; sleep 0.02; done
call Quit >/dev/null
wait $second; echo "status $?" >>"$dir/waiting.txt"
wait $first

# The runs left behind end and report; nothing may answer them with a window.
while pgrep -f -- "$dir/slow.ps" >/dev/null; do sleep 0.1; done
sleep 1
)";
    vktest::write_file(dir / "quit.sh", script);
    // That folder of activation files and no other: no copy installed on the
    // machine can answer instead.
    vktest::write_file(dir / "bus.conf", "<busconfig><include>" VK_SOURCE_DIR
                                         "/tests/support/session-bus.conf</include><servicedir>" +
                                             dir / "share/dbus-1/services" +
                                             "</servicedir></busconfig>\n");
    int st = -1;
    std::string out = vktest::run("dbus-run-session --config-file=" + quote(dir / "bus.conf") +
                                      " -- bash " + quote(dir / "quit.sh") + " " + quote(kApp) +
                                      " " + quote(dir.path()) + " 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << out;
    struct Case {
        const char* log;
        std::string said;
    } cases[] = {
        {"during.txt", ""},
        {"waiting.txt",
         "vellumkit: the Vellumkit window quit before " + dir / "fig.eps" + " was converted\n"},
    };
    for (const Case& c : cases) {
        std::string log = vktest::read_file(dir / c.log);
        if (c.said.empty())
            EXPECT_EQ(log, "status 0\n") << c.log;
        else
            EXPECT_NE(log.find(c.said + "status 1\n"), std::string::npos) << c.log << ":\n" << log;
        EXPECT_EQ(log.find("org.freedesktop"), std::string::npos) << log;
        EXPECT_EQ(log.find("disconnected"), std::string::npos) << log;
    }
    EXPECT_GT(page_width(dir / "slow.pdf"), 0) << "the document being converted at the quit";
    EXPECT_FALSE(vktest::exists(dir / "fig.pdf"));
    EXPECT_FALSE(vktest::exists(dir / "activated"))
        << "the bus was asked to start the application again";
}

// A bus that lets any user connect, so that another user's program can try.
TEST(DbusForeign, RequestsFromAnotherUsersProgramAreRefused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string socket = dir / "bus";
    pid_t daemon = start_bus_daemon(
        dir / "bus.conf", socket,
        "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
        "<allow own=\"*\"/></policy>");
    chmod(socket.c_str(), 0777);
    std::string address = "unix:path=" + socket;
    vktest::write_file(dir / "fig.eps", eps_text(40, 40));
    chmod((dir / "fig.eps").c_str(), 0644);
    pid_t app = spawn_app(
        dir / "cfg", {},
        {{"DBUS_SESSION_BUS_ADDRESS", address.c_str()}, {"XDG_RUNTIME_DIR", dir.path().c_str()}});
    std::string call =
        "gdbus call --address " + quote(address) +
        " --dest org.vellumkit.Vellumkit --object-path /org/vellumkit/Vellumkit --method ";
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out = vktest::run(call + "org.vellumkit.Vellumkit.ConsoleText 2>&1");
        if (out.rfind("(", 0) == 0) break;
        usleep(20 * 1000);
    }
    ASSERT_EQ(out.rfind("(", 0), 0u) << out;
    std::string convert =
        "org.vellumkit.Vellumkit.Convert " + quote(dir / "fig.eps") + " " + quote(dir / "fig.pdf");
    out = vktest::run("setpriv --reuid=nobody --regid=nogroup --clear-groups " + call + convert +
                      " 2>&1");
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
    EXPECT_FALSE(vktest::exists(dir / "fig.pdf"));
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups " + call;
    // Every method, the completion report and the console's text included.
    for (const char* method : {"org.vellumkit.Vellumkit.Quit", "org.vellumkit.Vellumkit.Done",
                               "org.vellumkit.Vellumkit.ConsoleText",
                               "org.vellumkit.Vellumkit.PrintDocuments \"['/x.ps']\"",
                               "org.freedesktop.Application.Activate {}",
                               "org.freedesktop.Application.ActivateAction x [] {}"}) {
        out = vktest::run(nobody + method + " 2>&1");
        EXPECT_NE(out.find("AccessDenied"), std::string::npos) << method << ": " << out;
    }
    // Our own user is still served.
    EXPECT_EQ(vktest::run(call + convert + " 2>&1"), "()\n");
    EXPECT_TRUE(vktest::exists(dir / "fig.pdf"));

    // Another user's Done during a run ends nothing: the run stays busy, and
    // its reply comes once Ghostscript has written the PDF.
    vktest::write_file(dir / "slow.ps", kSlowPs);
    chmod((dir / "slow.ps").c_str(), 0644);
    std::string first;
    std::thread slow([&] {
        first = vktest::run(call + "org.vellumkit.Vellumkit.Convert " + quote(dir / "slow.ps") +
                            " " + quote(dir / "slow.pdf") + " 2>&1");
    });
    const std::string probe = busy_probe(call, dir);
    out = until_busy(probe);
    EXPECT_NE(out.find("Error.Busy"), std::string::npos) << out;
    out = vktest::run(nobody + "org.vellumkit.Vellumkit.Done 2>&1");
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
    usleep(200 * 1000);
    out = vktest::run(probe);
    EXPECT_NE(out.find("Error.Busy"), std::string::npos) << "the run ended early: " << out;
    slow.join();
    EXPECT_EQ(first, "()\n");
    EXPECT_TRUE(vktest::exists(dir / "slow.pdf")) << "the wait ended before the run did";
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
}

// A bus of the test's own whose service folder holds an activation file for
// the application's name, as an installed copy has: a call to the name while
// nobody owns it starts the file's program, which here only leaves a mark.
TEST(DbusQuit, QuitDuringARunPublishesTheOutputAndStartsNothing) {
    TempDir dir;
    mkdir((dir / "services").c_str(), 0700);
    vktest::write_file(dir / "started.sh", "#!/bin/sh\ntouch " + quote(dir / "started") + "\n");
    chmod((dir / "started.sh").c_str(), 0755);
    vktest::write_file(dir / "services/org.vellumkit.Vellumkit.service",
                       "[D-BUS Service]\nName=org.vellumkit.Vellumkit\nExec=" + dir / "started.sh" +
                           "\n");
    std::string socket = dir / "bus";
    pid_t daemon = start_bus_daemon(
        dir / "bus.conf", socket,
        "<servicedir>" + dir / "services" +
            "</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>");
    const std::string address = "unix:path=" + socket;
    // The completion report goes over the bus: the route that could start it.
    pid_t app = spawn_app(dir / "cfg", {},
                          {{"DBUS_SESSION_BUS_ADDRESS", address.c_str()},
                           {"XDG_RUNTIME_DIR", dir.path().c_str()},
                           {"VELLUMKIT_DONE", "dbus"}});
    const std::string gdbus = "gdbus call --address " + quote(address) + " --timeout 120 ";
    const std::string call =
        gdbus + "--dest org.vellumkit.Vellumkit --object-path /org/vellumkit/Vellumkit --method ";
    // Asking the bus, not the name: a call to it now would start the file's
    // program.
    const std::string owned = gdbus +
                              "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                              "--method org.freedesktop.DBus.NameHasOwner org.vellumkit.Vellumkit";
    for (int i = 0; i < 500 && vktest::run(owned).find("true") == std::string::npos; ++i)
        usleep(20 * 1000);
    ASSERT_NE(vktest::run(owned).find("true"), std::string::npos);
    std::string out;
    vktest::write_file(dir / "slow.ps", kSlowPs);
    vktest::write_file(dir / "fig.eps", eps_text(40, 40));
    // Two documents: the quit comes during the first.
    std::string reply;
    std::thread slow([&] {
        reply = vktest::run(call + "org.freedesktop.Application.Open \"['file://" +
                            dir / "slow.ps" + "', 'file://" + dir / "fig.eps" + "']\" {} 2>&1");
    });
    out = until_busy(busy_probe(call, dir));
    ASSERT_NE(out.find("Error.Busy"), std::string::npos) << out;
    EXPECT_EQ(vktest::run(call + "org.vellumkit.Vellumkit.Quit 2>&1"), "()\n");
    // Off the bus at once: a new launch would start afresh.
    for (int i = 0; i < 300 && vktest::run(owned).find("false") == std::string::npos; ++i)
        usleep(10 * 1000);
    EXPECT_NE(vktest::run(owned).find("false"), std::string::npos);
    int status = -1;
    wait_for_exit(app, status, 60);
    EXPECT_EQ(app, 0) << "the application did not end after its run";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    slow.join();
    EXPECT_EQ(reply, "()\n") << "the running request got no reply";
    EXPECT_GT(page_width(dir / "slow.pdf"), 0) << "the output asked for never appeared";
    EXPECT_FALSE(vktest::exists(dir / "fig.pdf")) << "a run started after the quit";
    // The script's own report, sent as it ends, would have started the
    // activation file's program. (The brackets keep pgrep's own shell out.)
    for (int i = 0; i < 3000 && !vktest::run("pgrep -f " + quote(dir / "[s]low.ps")).empty(); ++i)
        usleep(10 * 1000);
    usleep(500 * 1000);
    EXPECT_FALSE(vktest::exists(dir / "started")) << "a completion report started the application";
    EXPECT_EQ(vktest::run("ls -A " + quote(dir / "vellumkit")), "");
    if (app > 0) {
        kill(app, SIGKILL);
        waitpid(app, nullptr, 0);
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
}

// The temporary folder is a link planted where ours goes: neither a request
// nor the documents named at launch may run.
TEST(DbusRefusedFolder, RequestsAndLaunchDocumentsRunNothing) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "vellumkit").c_str()), 0);
    vktest::write_file(dir / "fig.eps", eps_text(40, 40));
    vktest::write_file(dir / "page.ps", "%!PS\nshowpage\n");
    pid_t app =
        spawn_app(dir / "cfg", {dir / "fig.eps"}, {{"XDG_RUNTIME_DIR", dir.path().c_str()}});
    std::string call = "gdbus call --session --dest org.vellumkit.Vellumkit --object-path "
                       "/org/vellumkit/Vellumkit "
                       "--method org.vellumkit.Vellumkit.";
    std::string text;
    for (int i = 0; i < 500 && text.find("Nothing was run.") == std::string::npos; ++i) {
        text = vktest::run(call + "ConsoleText 2>&1");
        usleep(20 * 1000);
    }
    EXPECT_NE(text.find("The temporary folder cannot be used"), std::string::npos) << text;
    EXPECT_EQ(text.find("Converting"), std::string::npos) << text;
    const std::string app_call = call.substr(0, call.rfind("org.vellumkit"));
    struct Case {
        std::string method; // interface and name
        std::string args;
    } cases[] = {
        {"org.vellumkit.Vellumkit.Convert", quote(dir / "page.ps") + " " + quote(dir / "page.pdf")},
        {"org.vellumkit.Vellumkit.Execute", "'-q -dNODISPLAY -dBATCH -c quit' ''"},
        {"org.vellumkit.Vellumkit.PsToEps", "\"['" + dir / "page.ps" + "']\""},
        {"org.freedesktop.Application.Open", "\"['file://" + dir / "page.ps" + "']\" {}"},
    };
    for (const Case& c : cases) {
        std::string out = vktest::run(app_call + c.method + " -- " + c.args + " 2>&1");
        EXPECT_NE(out.find("Error.TemporaryFolder"), std::string::npos) << c.method << ": " << out;
    }
    text = vktest::run(call + "ConsoleText 2>&1");
    EXPECT_EQ(text.find("Converting"), std::string::npos) << text;
    EXPECT_EQ(text.find("Processing"), std::string::npos) << text;
    EXPECT_FALSE(vktest::exists(dir / "fig.pdf"));
    EXPECT_FALSE(vktest::exists(dir / "page.pdf"));
    EXPECT_FALSE(vktest::exists(dir / "elsewhere/worksheet"));
    EXPECT_FALSE(vktest::exists(dir / "elsewhere/tmp1.eps"));
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
}

// Without a runtime folder ours lives in a folder anyone may write to. A temp
// cleaner removes it under a running application, and another user plants
// one in its place with the worksheet linked to a victim's file: the next
// request runs nothing and the victim is untouched.
TEST(DbusSwappedFolder, AFolderPlantedByAnotherUserIsNeverWrittenTo) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string tmp = dir / "tmp", parent = tmp + "/vellumkit-" + std::to_string(getuid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
    chmod(tmp.c_str(), 01777);
    vktest::write_file(dir / "victim", "keep me");
    chmod((dir / "victim").c_str(), 0666);
    vktest::write_file(dir / "fig.eps", eps_text(40, 40));
    pid_t app = spawn_app(dir / "cfg", {}, {{"XDG_RUNTIME_DIR", nullptr}, {"TMPDIR", tmp.c_str()}});
    const std::string call = "gdbus call --session --dest org.vellumkit.Vellumkit --object-path "
                             "/org/vellumkit/Vellumkit --method org.vellumkit.Vellumkit.Convert " +
                             quote(dir / "fig.eps") + " ";
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out = vktest::run(call + quote(dir / "first.pdf") + " 2>&1");
        if (out == "()\n") break;
        usleep(20 * 1000);
    }
    ASSERT_EQ(out, "()\n");
    // The cleaner, then the other user.
    ASSERT_EQ(vktest::run("rm -rf " + quote(parent) + " && echo gone"), "gone\n");
    vktest::run("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
                quote("mkdir -m 777 " + quote(parent) + " && ln -s " + quote(dir / "victim") + " " +
                      quote(parent + "/worksheet") + " && ln -s " + quote(dir / "victim") + " " +
                      quote(parent + "/tmp1.eps")));
    struct stat st {};
    ASSERT_EQ(lstat(parent.c_str(), &st), 0);
    ASSERT_NE(st.st_uid, getuid());
    out = vktest::run(call + quote(dir / "second.pdf") + " 2>&1");
    EXPECT_NE(out.find("Error.TemporaryFolder"), std::string::npos) << out;
    EXPECT_EQ(vktest::read_file(dir / "victim"), "keep me");
    EXPECT_FALSE(vktest::exists(dir / "second.pdf"));
    EXPECT_EQ(vktest::run("ls -A " + quote(parent)), "tmp1.eps\nworksheet\n");
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
}

// Results(): one entry a run since start, in order, read back from gdbus's
// reply with a parser of our own for GVariant text.
TEST_F(DbusTest, ResultsHasOneEntryARunWithItsVerdictAndSize) {
    EXPECT_EQ(call("Results", ""), "(@aa{sv} [],)\n");
    vktest::write_file(dir / "fig.eps", eps_text(120, 80));
    vktest::write_file(dir / "bad.ps", "%!PS\nnosuchname\n");
    ASSERT_EQ(call("Convert", quote(dir / "fig.eps") + " " + quote(dir / "fig.pdf")), "()\n");
    vktest::write_file(dir / "bad.pdf", vktest::read_file(dir / "fig.pdf"));
    ASSERT_EQ(call("Convert", quote(dir / "bad.ps") + " " + quote(dir / "bad.pdf")), "()\n");
    ASSERT_EQ(call("EpsToTiff", "\"['" + dir / "fig.eps" + "']\""), "(0,)\n");
    ASSERT_EQ(call("Execute", "'-q -dNODISPLAY -dBATCH -c quit' ''"), "(0,)\n");

    const std::string reply = call("Results", "");
    vktest::write_file(dir / "reply.txt", reply);
    int st = 0;
    std::string rows = vktest::run(
        "python3 " + quote(std::string(VK_SOURCE_DIR) + "/tests/app/appleevents/gvariant_rows.py") +
            " input output verdict width height pages older_kept error command < " +
            quote(dir / "reply.txt") + " 2>&1",
        &st);
    ASSERT_EQ(st, 0) << reply << rows;
    EXPECT_EQ(rows, "fig.eps|fig.pdf|done|120|80|1|False||\n"
                    "bad.ps|bad.pdf|failed|0|0|0|True|Error: /undefined in nosuchname|\n"
                    "fig.eps|fig.tiff|done|120|80|1|False||\n"
                    "||done|0|0|0|False||gs -q -dNODISPLAY -dBATCH -c quit\n")
        << reply;
    EXPECT_NE(reply.find("'seconds': <"), std::string::npos) << reply;
    EXPECT_NE(vktest::run("gdbus introspect --session --dest org.vellumkit.Vellumkit --object-path "
                          "/org/vellumkit/Vellumkit")
                  .find("Results(out aa{sv}"),
              std::string::npos);
}

TEST_F(DbusTest, InputsThatAreNotFilesAreRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir / "pipe.eps").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.eps").c_str()), 0);
    for (const char* name : {"pipe.eps", "zero.eps"}) {
        std::string out = call("Convert", quote(dir / name) + " " + quote(dir / "out.pdf"), nullptr,
                               "org.vellumkit.Vellumkit", 20);
        EXPECT_NE(out.find("Error.NotAFile"), std::string::npos) << name << ": " << out;
        EXPECT_NE(console().find(dir / name + " is not a regular file"), std::string::npos) << name;
    }
    EXPECT_FALSE(vktest::exists(dir / "out.pdf"));
}

} // namespace

// Each test process runs on a session bus of its own, which knows no
// activation files: only the build under test ever answers.
int main(int argc, char** argv) {
    return vktest::private_bus_main(argc, argv);
}
