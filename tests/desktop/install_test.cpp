// cmake --install into a staging folder: the layout a desktop needs, checked
// with the desktop's own validator, and the installed launcher at work.
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

using vktest::quote;

TEST(Install, BundlesLauncherDesktopEntryServiceAndIcon) {
    vktest::TempDir stage;
    int st = -1;
    std::string out = vktest::run("DESTDIR=" + quote(stage.path()) + " cmake --install " +
                                      quote(VK_BINARY_DIR) + " --prefix /opt/vellumkit 2>&1",
                                  &st);
    ASSERT_EQ(st, 0) << out;
    std::string root = stage / "opt/vellumkit";
    for (const char* f : {"Vellumkit.app/Contents/MacOS/Vellumkit", "Vellumkit Legacy.app/Contents/MacOS/Vellumkit",
                          "Vellumkit.app/Contents/Resources/bin/gs.script",
                          "Vellumkit.app/Contents/Resources/VellumkitPrefsDF",
                          "share/icons/hicolor/scalable/apps/org.vellumkit.Vellumkit.svg"})
        EXPECT_TRUE(vktest::exists(root + "/" + f)) << f;

    std::string desktop = root + "/share/applications/org.vellumkit.Vellumkit.desktop";
    out = vktest::run("desktop-file-validate " + quote(desktop) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "") << out;
    std::string entry = vktest::read_file(desktop);
    for (const char* want : {"Exec=/opt/vellumkit/bin/vellumkit %F", "application/postscript;", "image/x-eps;",
                             "application/pdf;"})
        EXPECT_NE(entry.find(want), std::string::npos) << want;
    std::string service = vktest::read_file(root + "/share/dbus-1/services/org.vellumkit.Vellumkit.service");
    EXPECT_NE(service.find("Name=org.vellumkit.Vellumkit\n"), std::string::npos);
    EXPECT_NE(service.find("Exec=/opt/vellumkit/bin/vellumkit\n"), std::string::npos);

    // The launcher link finds its bundle through the resolved executable path.
    vktest::write_file(stage / "fig.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 80 60\n%%EndComments\n%%EOF\n");
    out = vktest::run("env XDG_CONFIG_HOME=" + quote(stage / "cfg") + " XDG_RUNTIME_DIR=" + quote(stage.path()) +
                          " " + quote(root + "/bin/vellumkit") + " --batch " + quote(stage / "fig.eps") + " 2>&1",
                      &st);
    EXPECT_EQ(st, 0) << out;
    out = vktest::run("pdfinfo " + quote(stage / "fig.pdf"));
    EXPECT_NE(out.find("80 x 60 pts"), std::string::npos) << out;
}

} // namespace
