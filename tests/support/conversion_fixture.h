// The set-up the conversion tests share: the bundle of the configuration
// this executable links, its tools on PATH, private folders and settings,
// and the working folder given back (some conversions change it).
#pragma once

#include "app/console/output.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/resfile/resfile.h"
#include "tests/support/support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vktest {

struct ConversionTest : ::testing::Test {
    TempDir dir;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string savedCwd;

    void SetUp() override {
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        savedCwd = cwd;
        vk::contentsPath =
            std::string(VK_BINARY_DIR) +
            (vk::kLegacyBuild ? "/Vellumkit Legacy.app/Contents" : "/Vellumkit.app/Contents");
        vk::appPath = VK_BINARY_DIR;
        mkdir((dir / "tmp").c_str(), 0700);
        mkdir((dir / "config").c_str(), 0700);
        mkdir((dir / "work").c_str(), 0755);
        vk::tmpPath = dir / "tmp";
        vk::worksheet = vk::tmpPath + "/worksheet";
        vk::prefsPath = dir / "config";
        vk::have103 = true;
        vk::inBackground = false;
        vk::doDebug = false;
        vk::set_wait_hooks({});
        vk::install_completion_signal();
        vk::SetBinaryPath();
        settings({});
        vk::console::clear();
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        if (!savedCwd.empty() && chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << savedCwd;
    }

    std::string work(const std::string& name) const { return dir / ("work/" + name); }

    void settings(std::initializer_list<std::pair<const char*, const char*>> kv) {
        vk::resfile::ResourceFile f;
        std::int16_t id = 128;
        for (auto [k, v] : kv) {
            vk::resfile::Resource r;
            r.type = vk::resfile::fourcc("Cstr");
            r.id = id++;
            r.name = k;
            r.data = std::string(v) + '\0';
            f.put(r);
        }
        ASSERT_TRUE(vk::resfile::write_file(vk::prefsPath + "/VellumkitPrefsDF", f));
        vk::check_config();
    }
    std::string console() const { return vk::console::document(); }
    bool has(const std::string& text) const { return console().find(text) != std::string::npos; }
    // How many times text stands in the console.
    int count(const std::string& text) const {
        int n = 0;
        const std::string& c = console();
        for (std::size_t p = 0; (p = c.find(text, p)) != std::string::npos; p += text.size())
            ++n;
        return n;
    }

    // Names in a folder, dot files included.
    static std::vector<std::string> entries(const std::string& folder) {
        return vktest::entries(folder);
    }
    // Every run leaves the private folder empty and no temporary beside
    // the outputs.
    void expect_clean() const {
        EXPECT_EQ(entries(vk::tmpPath), std::vector<std::string>{}) << "temporary files left";
        for (const auto& n : entries(dir / "work"))
            EXPECT_NE(n.rfind(".vk-tmp", 0), 0u) << n;
    }
};

// Has Ghostscript make pdf of the PostScript text ps; false when it fails.
inline bool pdf_from_ps(const std::string& pdf, const std::string& ps) {
    const std::string src = pdf + ".src.ps";
    write_file(src, ps);
    int status = -1;
    run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o " + quote(pdf) + " " + quote(src) +
            " >/dev/null 2>&1",
        &status);
    unlink(src.c_str());
    return status == 0;
}

// A figure that fills its whole box black, so that a rendering of exactly
// the box is black everywhere.
inline std::string filled_eps(int llx, int lly, int urx, int ury, const std::string& eol = "\n") {
    std::string box = std::to_string(llx) + " " + std::to_string(lly) + " " + std::to_string(urx) +
                      " " + std::to_string(ury);
    return "%!PS-Adobe-3.0 EPSF-3.0" + eol + "%%BoundingBox: " + box + eol + "%%EndComments" + eol +
           std::to_string(llx) + " " + std::to_string(lly) + " " + std::to_string(urx - llx) + " " +
           std::to_string(ury - lly) + " rectfill" + eol + "%%EOF" + eol;
}

} // namespace vktest
