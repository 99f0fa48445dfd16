// The window is a module beside the executable: a bundle whose module is
// missing or broken says why on standard error and exits 2.
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowModule, AMissingOrBrokenModuleSaysWhy) {
    vktest::TempDir dir;
    const std::string macos = dir / "Moved.app/Contents/MacOS";
    // Only the executable is copied, so the bundle starts without a window module. The "ok"
    // appears only if both mkdir and cp succeeded.
    ASSERT_EQ(vktest::run("mkdir -p " + vktest::quote(macos) + " && cp " +
                          vktest::quote(std::string(VK_BINARY_DIR) +
                                        "/Vellumkit.app/Contents/MacOS/Vellumkit") +
                          " " + vktest::quote(macos) + " && echo ok"),
              "ok\n");
    const std::string module = macos + "/Vellumkit-window.so";
    struct Case {
        const char* what;
        std::string content; // "" : no module
        // A fragment of the dynamic loader's own message. The one-byte file is too short for an
        // ELF header, while the last case is a real library that lacks the entry symbol.
        std::string reason;
    } const cases[] = {
        {"missing", "", "cannot open shared object file"},
        {"not a module", "x", "file too short"},
        {"without the entry",
         vktest::read_file(std::string(VK_BINARY_DIR) +
                           "/Vellumkit.app/Contents/MacOS/Vellumkit-pdf.so"),
         "undefined symbol: vellumkit_window_main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous round's module; in the first round there is none, and the failure is
        // ignored.
        unlink(module.c_str());
        if (!c.content.empty()) vktest::write_file(module, c.content);
        // Starts at a value that cannot pass for the expected 2.
        int status = -1;
        const std::string out = vktest::run("env QT_QPA_PLATFORM=offscreen " +
                                                vktest::quote(macos + "/Vellumkit") + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 2);
        // rfind from position 0 matches only at the start, so nothing may be printed before this
        // message.
        EXPECT_EQ(out.rfind("vellumkit: the window cannot be opened: " + module + ": ", 0), 0u)
            << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    }
}

} // namespace
