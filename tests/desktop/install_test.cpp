// cmake --install into a temporary prefix: the layout a desktop needs,
// checked with the desktop's own tools, the installed programs at work, the
// session bus starting the application from the installed activation file,
// and the manual pages as man renders them.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using vktest::quote;

std::string install(const std::string& prefix, const std::string& destdir = "") {
    int st = -1;
    std::string env = destdir.empty() ? "" : "DESTDIR=" + quote(destdir) + " ";
    std::string out = vktest::run(env + "cmake --install " + quote(VK_BINARY_DIR) + " --prefix " +
                                      quote(prefix) + " 2>&1",
                                  &st);
    EXPECT_EQ(st, 0) << out;
    return out;
}

std::string link_target(const std::string& path) {
    return vktest::run("readlink " + quote(path));
}

TEST(Install, StandardTreeThatTheDesktopAndTheBusFind) {
    vktest::TempDir dir;
    const std::string root = dir / "prefix";
    install(root);

    for (const char* f : {"lib/vellumkit/Vellumkit.app/Contents/MacOS/Vellumkit",
                          "lib/vellumkit/Vellumkit Legacy.app/Contents/MacOS/Vellumkit",
                          "lib/vellumkit/Vellumkit.app/Contents/Resources/bin/gs.script",
                          "lib/vellumkit/Vellumkit.app/Contents/Resources/bin/quirepix102",
                          "lib/vellumkit/Vellumkit.app/Contents/Resources/lib/vk_builtins.so",
                          "lib/vellumkit/Vellumkit.app/Contents/Resources/VellumkitPrefsDF",
                          "share/icons/hicolor/scalable/apps/org.vellumkit.Vellumkit.svg",
                          "share/man/man1/vellumkit.1", "share/man/man1/quirepix.1"})
        EXPECT_TRUE(vktest::exists(root + "/" + f)) << f;
    EXPECT_FALSE(vktest::exists(root + "/Vellumkit.app"));
    EXPECT_EQ(link_target(root + "/bin/vellumkit"),
              "../lib/vellumkit/Vellumkit.app/Contents/MacOS/Vellumkit\n");
    EXPECT_EQ(link_target(root + "/bin/quirepix"),
              "../lib/vellumkit/Vellumkit.app/Contents/Resources/bin/quirepix\n");

    // The desktop entry offers only what opening converts: PostScript and EPS.
    int st = -1;
    std::string desktop = root + "/share/applications/org.vellumkit.Vellumkit.desktop";
    std::string out = vktest::run("desktop-file-validate " + quote(desktop) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "") << out;
    std::string entry = vktest::read_file(desktop);
    EXPECT_NE(entry.find("Exec=" + root + "/bin/vellumkit %F\n"), std::string::npos) << entry;
    std::string cache = vktest::read_file(root + "/share/applications/mimeinfo.cache");
    for (const char* type : {"application/postscript=", "image/x-eps="})
        EXPECT_NE(cache.find(std::string(type) + "org.vellumkit.Vellumkit.desktop;"),
                  std::string::npos)
            << type << "\n"
            << cache;
    EXPECT_EQ(cache.find("application/pdf"), std::string::npos) << cache;
    std::string service =
        vktest::read_file(root + "/share/dbus-1/services/org.vellumkit.Vellumkit.service");
    EXPECT_NE(service.find("Name=org.vellumkit.Vellumkit\n"), std::string::npos);
    EXPECT_NE(service.find("Exec=" + root + "/bin/vellumkit\n"), std::string::npos) << service;

    // The programs through their links: the application finds its bundle by
    // its resolved path.
    vktest::write_file(dir / "fig.eps",
                       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 80 60\n%%EndComments\n%%EOF\n");
    const std::string env = "env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=" + quote(dir / "cfg") +
                            " XDG_RUNTIME_DIR=" + quote(dir.path()) + " ";
    out = vktest::run(
        env + quote(root + "/bin/vellumkit") + " --batch " + quote(dir / "fig.eps") + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(vktest::run("pdfinfo " + quote(dir / "fig.pdf")).find("80 x 60 pts"),
              std::string::npos);
    out = vktest::run(quote(root + "/bin/quirepix") + " -h", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("quirepix [ -r dpi]"), std::string::npos) << out;

    // Started by the bus from the installed activation file alone: the bus
    // knows this prefix's folder of activation files and no other, so a copy
    // installed elsewhere on the machine cannot answer instead.
    vktest::write_file(dir / "bus.conf",
                       "<busconfig><include>" VK_SOURCE_DIR "/tests/support/session-bus.conf"
                       "</include><servicedir>" +
                           root + "/share/dbus-1/services</servicedir></busconfig>\n");
    std::string call = "gdbus call --session --timeout 60 --dest org.vellumkit.Vellumkit "
                       "--object-path /org/vellumkit/Vellumkit --method org.vellumkit.Vellumkit.";
    out = vktest::run(env + "dbus-run-session --config-file=" + quote(dir / "bus.conf") +
                          " -- sh -c " +
                          quote(call + "Convert " + quote(dir / "fig.eps") + " " +
                                quote(dir / "bus.pdf") + " && " + call + "Quit") +
                          " 2>&1",
                      &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(vktest::run("pdfinfo " + quote(dir / "bus.pdf")).find("80 x 60 pts"),
              std::string::npos)
        << out;

    // Both manual pages render, with the project's version.
    for (const char* page : {"vellumkit.1", "quirepix.1"}) {
        out = vktest::run("MANWIDTH=80 man -l " + quote(root + "/share/man/man1/" + page) +
                              " 2>&1 >/dev/null",
                          &st);
        EXPECT_EQ(st, 0) << page;
        EXPECT_EQ(out, "") << page << ": " << out;
        out = vktest::run("MANWIDTH=80 man -l " + quote(root + "/share/man/man1/" + page));
        EXPECT_NE(out.find("Vellumkit " VK_PROJECT_VERSION), std::string::npos) << out;
        EXPECT_NE(out.find("EXIT STATUS"), std::string::npos) << out;
    }

    // The manual covers every option the program's own usage names, and
    // offers in the File menu only what the menu holds.
    std::string usage = vktest::run(quote(root + "/bin/vellumkit") + " --help");
    std::string manual =
        vktest::run("MANWIDTH=200 man -l " + quote(root + "/share/man/man1/vellumkit.1") + " 2>&1");
    std::set<std::string> options;
    std::istringstream words(usage);
    for (std::string w; words >> w;) {
        w.erase(0, w.find_first_not_of('['));
        if (w.size() > 1 && w[0] == '-') options.insert(w.substr(0, w.find_first_of("];")));
    }
    EXPECT_EQ(options, (std::set<std::string>{"--", "--batch", "--json", "--version", "-j"}))
        << usage;
    for (const std::string& option : options)
        EXPECT_NE(manual.find("\n       " + option), std::string::npos)
            << option << " is not described in the manual";
    std::string menu = manual.substr(0, manual.find("SCRIPTING"));
    menu = menu.substr(menu.find("The File menu offers"));
    EXPECT_EQ(menu.substr(0, menu.find('.')).find("DSC"), std::string::npos) << menu;
}

// A packager's staged install names the final prefix, not the staging folder.
TEST(Install, StagedInstallNamesTheFinalPrefix) {
    vktest::TempDir stage;
    install("/usr/local", stage.path());
    std::string root = stage / "usr/local";
    EXPECT_TRUE(vktest::exists(root + "/lib/vellumkit/Vellumkit.app/Contents/MacOS/Vellumkit"));
    EXPECT_EQ(link_target(root + "/bin/vellumkit"),
              "../lib/vellumkit/Vellumkit.app/Contents/MacOS/Vellumkit\n");
    std::string entry =
        vktest::read_file(root + "/share/applications/org.vellumkit.Vellumkit.desktop");
    EXPECT_NE(entry.find("Exec=/usr/local/bin/vellumkit %F\n"), std::string::npos) << entry;
    std::string service =
        vktest::read_file(root + "/share/dbus-1/services/org.vellumkit.Vellumkit.service");
    EXPECT_NE(service.find("Exec=/usr/local/bin/vellumkit\n"), std::string::npos) << service;
    // The desktop's MIME cache covers every entry of the system: a package
    // that shipped one would replace the system's.
    EXPECT_FALSE(vktest::exists(root + "/share/applications/mimeinfo.cache"));
}

// The software centre's entry passes AppStream's own check of the installed
// tree (which also looks for the desktop entry it launches), carries this
// version and its date, and offers the very types the desktop entry opens.
TEST(Install, SoftwareCentreEntryAgreesWithTheDesktopEntry) {
    vktest::TempDir dir;
    const std::string root = dir / "prefix";
    install(root);

    int st = -1;
    std::string out =
        vktest::run("appstreamcli validate-tree --no-net " + quote(root) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("org.vellumkit.Vellumkit.metainfo.xml"), std::string::npos) << out;
    for (const char* grade : {"\n  E: ", "\n  W: ", "\n  I: "})
        EXPECT_EQ(out.find(grade), std::string::npos) << out;

    // Read with Python's XML parser, one fact a line.
    const std::string metainfo = root + "/share/metainfo/org.vellumkit.Vellumkit.metainfo.xml";
    out = vktest::run("python3 -c " +
                          quote("import sys, xml.etree.ElementTree as ET\n"
                                "c = ET.parse(sys.argv[1]).getroot()\n"
                                "r = c.findall('releases/release')\n"
                                "print('release', r[0].get('version'), r[0].get('date'), len(r))\n"
                                "print('launchable', c.findtext('launchable'))\n"
                                "print('types', ';'.join(sorted(m.text for m in "
                                "c.findall('provides/mediatype'))))\n"
                                "print('binaries', ' '.join(b.text for b in "
                                "c.findall('provides/binary')))\n"
                                "print('rating', c.find('content_rating').get('type'))\n") +
                          " " + quote(metainfo) + " 2>&1",
                      &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("release " VK_PROJECT_VERSION " " VK_RELEASE_DATE " 1\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("launchable org.vellumkit.Vellumkit.desktop\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rating oars-1.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("binaries vellumkit quirepix\n"), std::string::npos) << out;
    for (const char* program : {"vellumkit", "quirepix"})
        EXPECT_TRUE(vktest::exists(root + "/bin/" + program)) << program;

    std::string entry =
        vktest::read_file(root + "/share/applications/org.vellumkit.Vellumkit.desktop");
    std::string types =
        vktest::run("sed -n 's/^MimeType=//p' " +
                    quote(root + "/share/applications/org.vellumkit.Vellumkit.desktop") +
                    " | tr ';' '\\n' | sed '/^$/d' | sort | paste -sd ';'");
    ASSERT_NE(types, "\n") << entry;
    EXPECT_NE(out.find("types " + types), std::string::npos) << out << "\n" << entry;
}

} // namespace
