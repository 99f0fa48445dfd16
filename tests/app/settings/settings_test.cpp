/*
 * Checks the preferences store: its creation from a template, the reading and writing of string
 * values, and its handling of missing, read-only and damaged files. Each test lays out files under
 * a temporary folder, calls start, then goes through the vk getters and setters. vk::prefsPath and
 * vk::contentsPath are shared globals that must point into that folder before start runs. Outcomes
 * are judged by returned values, the bytes on disk and the console text.
 */
#include "app/console/output.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/resfile/resfile.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

using vk::resfile::fourcc;

struct SettingsTest : ::testing::Test {
    vktest::TempDir dir;
    std::string prefs;

    void SetUp() override {
        // mkdir makes one level at a time, so Contents comes before its Resources. No preferences
        // file is made here; a test that wants one writes it.
        mkdir((dir / "config").c_str(), 0700);
        mkdir((dir / "Contents").c_str(), 0755);
        mkdir((dir / "Contents/Resources").c_str(), 0755);
        vk::prefsPath = dir / "config";
        vk::contentsPath = dir / "Contents";
        prefs = vk::prefsPath + "/VellumkitPrefsDF";
        vk::console::clear();
    }
    // Stores one "Cstr" resource per pair, with ids counting up from 128 in list order: two pairs
    // get 128 and 129. The terminating zero is part of the data, so "144" takes four bytes. A
    // failed assertion here ends only this helper, not the calling test.
    void write_store(const std::string& path,
                     std::initializer_list<std::pair<const char*, const char*>> kv) {
        vk::resfile::ResourceFile f;
        std::int16_t id = 128;
        for (auto [k, v] : kv) {
            vk::resfile::Resource r;
            r.type = fourcc("Cstr");
            r.id = id++;
            r.name = k;
            r.data = std::string(v) + '\0';
            f.put(r);
        }
        ASSERT_TRUE(vk::resfile::write_file(path, f));
    }
    // The template or store a test relies on has to be in place before this call.
    void start() {
        vk::check_config();
        vk::make_config();
    }
    // Searches everything printed since the last clear, not just the latest message.
    bool has(const std::string& text) {
        return vk::console::document().find(text) != std::string::npos;
    }
};

TEST_F(SettingsTest, MissingFileIsCopiedFromTheTemplate) {
    std::string tmpl = vk::contentsPath + "/Resources/VellumkitPrefsDF";
    write_store(tmpl, {{"TIFF_OPTION_STR", "144"}});
    start();
    EXPECT_TRUE(has("Creating the vellumkit preferences file.\r"));
    EXPECT_TRUE(has("Moving \"" + tmpl + "\" to \"" + vk::prefsPath + "\"\r\r"));
    EXPECT_FALSE(has("can't find"));
    EXPECT_TRUE(vk::have_prefs());
    EXPECT_STREQ(vk::get_str_resource("TIFF_OPTION_STR"), "144");
}

TEST_F(SettingsTest, NoFileAndNoTemplate) {
    start();
    EXPECT_TRUE(has("Creating the vellumkit preferences file.\r"));
    EXPECT_TRUE(has("cp: ")); // what the copy command said
    EXPECT_TRUE(
        has("\rI can't find the vellumkit preferences file!\rYou may as well quit right now!\r\r"));
    EXPECT_EQ(vk::get_str_resource("FONTSIZE"), nullptr);
    EXPECT_FALSE(vk::set_str_resource("FONTSIZE", "9"));
    // The refused write must not have created the file either.
    EXPECT_FALSE(vktest::exists(prefs));
}

TEST_F(SettingsTest, ValuesReadBackAsStored) {
    // A store without resources is still a valid file, unlike the zero-length one in the damage
    // test.
    write_store(prefs, {});
    start();
    // These lengths straddle the short reader's limit: get_str_resource returns 254 characters but
    // gives null for 255, which get_string still returns whole.
    std::string v254(254, 'x'), v255(255, 'y');
    ASSERT_TRUE(vk::set_str_resource("EMPTY", ""));
    ASSERT_TRUE(vk::set_str_resource("S254", v254));
    ASSERT_TRUE(vk::set_str_resource("S255", v255));
    // An empty value is stored successfully, yet both readers report it as if the key were absent.
    EXPECT_EQ(vk::get_str_resource("EMPTY"), nullptr);
    EXPECT_FALSE(vk::get_string("EMPTY"));
    EXPECT_EQ(vk::get_str_resource("S254"), v254);
    EXPECT_EQ(vk::get_str_resource("S255"), nullptr);
    EXPECT_EQ(vk::get_string("S255"), v255);
    EXPECT_EQ(vk::get_str_resource("NEVER"), nullptr);
    // The short reader's buffer is shared.
    vk::set_str_resource("A", "first");
    vk::set_str_resource("B", "second");
    const char* a = vk::get_str_resource("A");
    vk::get_str_resource("B");
    // The pointer from the first read now shows B's value, so a caller must copy a result before
    // reading another key.
    EXPECT_STREQ(a, "second");
}

TEST_F(SettingsTest, RewritingAKeyResizesTheSameResource) {
    write_store(prefs, {{"GSDIR", "/tmp"}});
    start();
    // Growing and then shrinking the value shows that nothing of the longer one stays behind.
    ASSERT_TRUE(vk::set_str_resource("GSDIR", "/a/much/longer/folder/name"));
    ASSERT_TRUE(vk::set_str_resource("GSDIR", "/x"));
    ASSERT_TRUE(vk::set_str_resource("NEWKEY", "1"));
    vk::resfile::ResourceFile f;
    ASSERT_EQ(vk::resfile::read_file(prefs, f), vk::resfile::ReadStatus::ok);
    ASSERT_EQ(f.resources.size(), 2u);
    const auto* r = f.find_named(fourcc("Cstr"), "GSDIR");
    ASSERT_NE(r, nullptr);
    // 128 is the id write_store gave; rewriting the value must keep it, and the new key must take
    // another.
    EXPECT_EQ(r->id, 128);
    // The explicit length keeps the terminating zero in the comparison.
    EXPECT_EQ(r->data, std::string("/x\0", 3));
    const auto* n = f.find_named(fourcc("Cstr"), "NEWKEY");
    ASSERT_NE(n, nullptr);
    EXPECT_NE(n->id, 128);
}

TEST_F(SettingsTest, AnEditByAnotherProgramIsSeenAtTheNextRead) {
    write_store(prefs, {{"FONTSIZE", "12"}});
    start();
    EXPECT_STREQ(vk::get_str_resource("FONTSIZE"), "12");
    // Written straight to disk, past the setter, so a value remembered from the first read would
    // fail the next check.
    write_store(prefs, {{"FONTSIZE", "14"}});
    EXPECT_STREQ(vk::get_str_resource("FONTSIZE"), "14");
}

TEST_F(SettingsTest, ReadOnlyFileIsNotReplaced) {
    write_store(prefs, {{"FONTSIZE", "12"}});
    start();
    // The folder stays writable, so renaming a new file over this one would still be possible; the
    // unchanged bytes show that it did not happen.
    chmod(prefs.c_str(), 0444);
    std::string before = vktest::read_file(prefs);
    EXPECT_FALSE(vk::set_str_resource("FONTSIZE", "9"));
    EXPECT_EQ(vktest::read_file(prefs), before);
    EXPECT_STREQ(vk::get_str_resource("FONTSIZE"), "12");
}

TEST_F(SettingsTest, OverlongKeyIsRefused) {
    write_store(prefs, {});
    start();
    EXPECT_TRUE(vk::set_str_resource(std::string(79, 'k'), "v"));
    EXPECT_FALSE(vk::set_str_resource(std::string(80, 'k'), "v"));
}

TEST_F(SettingsTest, DamagedFileIsReportedOnceAndNeverWritten) {
    // With a usable template at hand, a damaged file could be replaced by a copy; the checks below
    // show that it is not.
    write_store(vk::contentsPath + "/Resources/VellumkitPrefsDF", {{"X", "1"}});
    write_store(dir / "valid", {{"FONTSIZE", "12"}, {"FONTNAME", "Monaco"}});
    std::string valid = vktest::read_file(dir / "valid");
    const std::string damaged[] = {
        "",                                      // zero length
        valid.substr(0, valid.size() / 2),       // truncated
        "%!PS-Adobe-3.0\nthis is a text file\n", // not a resource file
        std::string(300, '\xff'),                // offsets out of range
    };
    for (const std::string& bytes : damaged) {
        // Without this, the previous round's report would satisfy the searches and break the count
        // at the end.
        vk::console::clear();
        vktest::write_file(prefs, bytes);
        start();
        EXPECT_FALSE(vk::have_prefs());
        EXPECT_EQ(vk::get_str_resource("FONTSIZE"), nullptr);
        EXPECT_FALSE(vk::set_str_resource("FONTSIZE", "9"));
        EXPECT_EQ(vktest::read_file(prefs), bytes) << "the damaged file was changed";
        EXPECT_TRUE(has("The preferences file \"" + prefs + "\" is damaged"));
        EXPECT_TRUE(has("It was left as it is; the default settings are used for this run."));
        EXPECT_FALSE(has("Creating the vellumkit preferences file."));
        const std::string& d = vk::console::document();
        // The first and last match coincide only if the report was printed once, even after the
        // failed read and write above.
        EXPECT_EQ(d.find("is damaged"), d.rfind("is damaged")) << "said more than once";
    }
}

} // namespace
