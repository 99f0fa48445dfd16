// Requests that come during a run, in the application's own process on a
// private session bus: while it is in front they are refused as busy; while
// it is not, they wait for the run and are taken after it, in order.
#include "app/appleevents/appleevents.h"
#include "app/console/output.h"
#include "app/state/state.h"
#include "tests/app/gui/gui_support.h"
#include "tests/support/private_bus.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using vktest::quote;

std::string eps_text(int w, int h) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(w) + " " +
           std::to_string(h) + "\n%%EndComments\n0 0 moveto 10 10 lineto stroke\n%%EOF\n";
}

// A gdbus call made from a thread of its own, while this thread serves the
// application's events.
struct Call {
    std::string out;
    std::atomic<bool> done{false};
    std::atomic<int> order{0}; // 1 for the first reply, 2 for the next...
    std::thread thread;
    Call(const std::string& method, const std::string& args, std::atomic<int>& replies) {
        thread = std::thread([this, method, args, &replies] {
            out = vktest::run(
                "gdbus call --session --timeout 120 --dest org.vellumkit.Vellumkit "
                "--object-path /org/vellumkit/Vellumkit --method org.vellumkit.Vellumkit." +
                method + " -- " + args + " 2>&1");
            order = ++replies;
            done = true;
        });
    }
    ~Call() {
        if (thread.joinable()) thread.join();
    }
};

struct BackgroundTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        vktest::ensure_console();
        static const bool onBus = vk::DoAEInstallation();
        ASSERT_TRUE(onBus) << vktest::console_text();
        // The new window's activation comes in first; whether the
        // application is in front is the test's to say from here on.
        QElapsedTimer settle;
        settle.start();
        vktest::spin_until([&] { return settle.elapsed() > 300; });
    }
    void TearDown() override { vk::inBackground = false; }
};

TEST_F(BackgroundTest, RequestsDuringARunWaitInTheBackgroundAndAreBusyInFront) {
    const std::string dir = env.dir.path();
    vktest::write_file(env.dir / "fig.eps", eps_text(40, 20));
    for (bool background : {true, false}) {
        SCOPED_TRACE(background ? "in the background" : "in front");
        unlink((env.dir / "order").c_str());
        unlink((env.dir / "fig.pdf").c_str());
        vk::console::clear();
        vk::inBackground = background;
        std::atomic<int> replies{0};
        Call first("Execute",
                   quote("echo one >>order; sleep 2; echo one-end >>order") + " " + quote(dir),
                   replies);
        // The run's wait serves events below the test's own loop: the later
        // requests go out from a timer, once the run is seen under way.
        std::optional<Call> second, third;
        QElapsedTimer sinceStart;
        QTimer sender;
        QObject::connect(&sender, &QTimer::timeout, [&] {
            if (!second && vk::inRun) {
                second.emplace("Execute", quote("echo two >>order") + " " + quote(dir), replies);
                sinceStart.start();
            } else if (second && !third && sinceStart.elapsed() > 300) {
                // The second request is in before the third.
                third.emplace("Convert",
                              quote(env.dir / "fig.eps") + " " + quote(env.dir / "fig.pdf"),
                              replies);
                sender.stop();
            }
        });
        sender.start(10);
        ASSERT_TRUE(vktest::spin_until(
            [&] { return first.done && third && second->done && third->done; }, 90));
        EXPECT_EQ(first.out, "(0,)\n");
        if (background) {
            EXPECT_EQ(second->out, "(0,)\n");
            EXPECT_EQ(third->out, "()\n");
            EXPECT_EQ(vktest::read_file(env.dir / "order"), "one\none-end\ntwo\n");
            EXPECT_EQ(first.order, 1);
            EXPECT_EQ(second->order, 2);
            EXPECT_EQ(third->order, 3);
            EXPECT_TRUE(vktest::exists(env.dir / "fig.pdf"));
            const std::string& text = vktest::console_text();
            EXPECT_LT(text.find("Processing: echo two"), text.find("fig.eps to"));
        } else {
            EXPECT_NE(second->out.find("Error.Busy: Vellumkit is busy with a previous request."),
                      std::string::npos)
                << second->out;
            EXPECT_NE(third->out.find("Error.Busy: Vellumkit is busy with another request."),
                      std::string::npos)
                << third->out;
            EXPECT_EQ(vktest::read_file(env.dir / "order"), "one\none-end\n");
            EXPECT_FALSE(vktest::exists(env.dir / "fig.pdf"));
        }
    }
}

} // namespace

// Each test process runs on a session bus of its own.
int main(int argc, char** argv) {
    return vktest::private_bus_main(argc, argv);
}
