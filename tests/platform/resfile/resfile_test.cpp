/*
 * Checks that Macintosh resource files can be read, edited in memory, serialized and written back,
 * and that damaged or unsuitable files are refused with a reason. Sample files are read into a
 * ResourceFile, or one is filled through put(), and the result goes through serialize() or
 * write_file() to a temporary folder. It is then compared with the samples, read back, or handed
 * to a separate Python reader, so that a mistake shared by the library's own reader and writer
 * still shows. Damaged input is made by patching or cutting one good sample.
 */
#include "platform/resfile/resfile.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vk::resfile;

namespace {

const std::string kFixtures = VK_SOURCE_DIR "/tests/platform/resfile/fixtures/";
const std::string kReader = VK_SOURCE_DIR "/tests/platform/resfile/rsrc_reader.py";

// Output of the independent Python reader; "BAD ..." lines and a non-zero
// status when the file breaks the Resource Manager's layout.
std::string python_read(const std::string& path, bool layout = false) {
    // With --layout the script also checks the layout; without it the call only lists the
    // contents.
    std::string cmd = "python3 '" + kReader + "' " + (layout ? "--layout " : "") + "'" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Appending by count keeps zero bytes in the output, and the loop runs until the script closes
    // its end of the pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    // The status joins the text, so a failed run cannot equal an expected listing. It is the raw
    // wait status: an exit code of 1 shows as 256.
    if (status != 0) out += "\nexit status " + std::to_string(status);
    return out;
}

using vktest::TempDir;

// Puts a length byte before the text, the form in which 'STR ' data is stored. One byte counts to
// 255, so longer text must not be passed.
std::string pascal(const std::string& s) {
    return std::string(1, char(s.size())) + s;
}

// The trailing blank is part of the four-character type.
const std::uint32_t STR = fourcc("STR ");

} // namespace

TEST(ResfileRead, MacMadeTestfileHasItsFourStrings) {
    ResourceFile f;
    std::string error;
    ASSERT_EQ(read_file(kFixtures + "testfile.rsrc", f, &error), ReadStatus::ok) << error;
    // The loop below indexes entries 0 to 3, so a wrong count has to end the test here.
    ASSERT_EQ(f.resources.size(), 4u);
    struct Want {
        std::int16_t id;
        std::optional<std::string> name;
        std::uint8_t attributes;
        std::string text;
    } want[] = {
        {128, std::nullopt, 0, "The String, without name or attributes"},
        {129, "The Name", 0, "The String, with name and no attributes"},
        {130, std::nullopt, resProtected | resPreload,
         "The String, without name but with attributes"},
        {131, "The Name with Attributes", resSysHeap, "The String, with both name and attributes"},
    };
    for (size_t i = 0; i < 4; ++i) {
        const Resource& r = f.resources[i];
        EXPECT_EQ(r.type, STR);
        EXPECT_EQ(r.id, want[i].id);
        // An absent name is nullopt, which differs from a name that is present but empty.
        EXPECT_EQ(r.name, want[i].name) << r.id;
        EXPECT_EQ(r.attributes, want[i].attributes) << r.id;
        EXPECT_EQ(r.data, pascal(want[i].text));
    }
    std::string app(f.appData.begin(), f.appData.end());
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows
    // the sentence in the area is not compared.
    EXPECT_EQ(app.rfind("This is the application-specific header data section.", 0), 0u);
    // The system area has 112 bytes, so any other count of zeros means that the file's own bytes
    // were kept. The empty sample below gives exactly 112.
    EXPECT_NE(std::count(f.systemData.begin(), f.systemData.end(), 0), 112);
    EXPECT_EQ(f.find_named(STR, "The Name")->id, 129);
    EXPECT_EQ(f.find(STR, 130)->attributes, resProtected | resPreload);
}

TEST(ResfileRead, MacMadeTextClippingHoldsTheTextThreeWays) {
    ResourceFile f;
    ASSERT_EQ(read_file(kFixtures + "unicode.textClipping.rsrc", f), ReadStatus::ok);
    const std::string utf8 = "Here is some text, including \xc3\x9c\xc3\xb1\xc3\xaf\xc3\xa7\xc3\xb8"
                             "\xe2\x88\x82\xc3\xa9!";
    ASSERT_TRUE(f.find(fourcc("utf8"), 256));
    EXPECT_EQ(f.find(fourcc("utf8"), 256)->data, utf8);
    EXPECT_EQ(f.find(fourcc("TEXT"), 256)->data,
              "Here is some text, including \x86\x96\x95\x8d\xbf\xb6\x8e!");
    const std::string& utxt = f.find(fourcc("utxt"), 256)->data;
    // The text has 37 characters, each one UTF-16 unit of two bytes with the high byte first. The
    // 29 plain characters before the first accented one fill bytes 0 to 57, which is why that one
    // is looked for at 58.
    ASSERT_EQ(utxt.size(), 2 * 37u);
    // The explicit length is needed because the literal begins with a zero byte, where a plain
    // conversion would stop.
    EXPECT_EQ(utxt.substr(0, 4), std::string("\0H\0e", 4));
    EXPECT_EQ(utxt.substr(58, 2), std::string("\0\xdc", 2)); // U+00DC
}

TEST(ResfileRead, MacMadeEmptyFileHasNoResources) {
    ResourceFile f;
    // A leftover entry goes in first to show that reading replaces the old contents instead of
    // adding to them.
    f.resources.push_back({});
    ASSERT_EQ(read_file(kFixtures + "empty.rsrc", f), ReadStatus::ok);
    EXPECT_TRUE(f.resources.empty());
    EXPECT_EQ(std::count(f.systemData.begin(), f.systemData.end(), 0), 112);
    EXPECT_EQ(std::count(f.appData.begin(), f.appData.end(), 0), 128);
}

// Read, write back, and let the independent reader compare the two files:
// every resource, name, attribute, the map attributes and the header data.
TEST(ResfileRoundTrip, MacSamplesReadBackResourceByResource) {
    TempDir tmp;
    for (const char* name : {"empty.rsrc", "testfile.rsrc", "unicode.textClipping.rsrc"}) {
        SCOPED_TRACE(name);
        ResourceFile f;
        std::string error;
        ASSERT_EQ(read_file(kFixtures + name, f, &error), ReadStatus::ok) << error;
        const std::string out = tmp / name;
        ASSERT_TRUE(write_file(out, f, &error)) << error;
        ResourceFile again;
        // Reading back with the same library proves only that its two halves agree; the Python
        // comparison further down covers an error common to both.
        ASSERT_EQ(read_file(out, again), ReadStatus::ok);
        ASSERT_EQ(again.resources.size(), f.resources.size());
        for (size_t i = 0; i < f.resources.size(); ++i) {
            EXPECT_EQ(again.resources[i].type, f.resources[i].type);
            EXPECT_EQ(again.resources[i].id, f.resources[i].id);
            EXPECT_EQ(again.resources[i].name, f.resources[i].name);
            EXPECT_EQ(again.resources[i].attributes, f.resources[i].attributes);
            EXPECT_EQ(again.resources[i].data, f.resources[i].data);
        }
        EXPECT_EQ(python_read(out), python_read(kFixtures + name));
        EXPECT_EQ(python_read(out, true).find("BAD"), std::string::npos) << python_read(out, true);
    }
}

// The Resource Manager's own empty file, less the map's copy of the header
// (which that writer left zero).
TEST(ResfileWrite, EmptyMapIsTheResourceManagersEmptyFile) {
    auto image = serialize(ResourceFile{});
    ASSERT_TRUE(image);
    std::string mac = vktest::read_file(kFixtures + "empty.rsrc");
    ASSERT_EQ(image->size(), mac.size());
    EXPECT_EQ(image->substr(0, 256), mac.substr(0, 256));
    // The map starts at 256, right after the 16-byte header, 112 system bytes and 128 application
    // bytes, and opens with a copy of that header. The sample has zeros there, so bytes 256 to 271
    // are checked against our own header and the sample is compared again from 272.
    EXPECT_EQ(image->substr(256, 16), image->substr(0, 16));
    EXPECT_EQ(image->substr(272), mac.substr(272));
}

TEST(ResfileWrite, NamesAttributesAndHeaderDataSurviveAnIndependentReader) {
    ResourceFile f;
    // The system bytes count up from 1 and the application bytes count down from 255, so a
    // shifted, swapped or cleared area changes the listing.
    for (size_t i = 0; i < f.systemData.size(); ++i)
        f.systemData[i] = std::uint8_t(i + 1);
    for (size_t i = 0; i < f.appData.size(); ++i)
        f.appData[i] = std::uint8_t(255 - i);
    f.fileAttributes = 0x0080;
    // The length of 4 keeps the final zero byte in the data; it must come out as the last 00 of
    // 31343400.
    f.put({fourcc("Cstr"), 128, 0, "PICT_RES", std::string("144\0", 4)});
    // An empty name, unlike a missing one, must survive: the reader prints '' here and - for Cstr
    // 129.
    f.put({fourcc("PICT"), 256, resPurgeable, "", std::string(300, '\x11')});
    // Several limits in one entry: a negative id, a name of 255 bytes, the most its length byte
    // can count, and no data at all. The two attributes combine to the 12 expected below.
    f.put({fourcc("Cstr"), -5, resLocked | resChanged, std::string(255, 'k'), ""});
    f.put({fourcc("Cstr"), 129, 0, std::nullopt, std::string("\xff\0x", 3)});
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp / "f", f));
    std::ostringstream want;
    auto hexs = [](const std::string& s) {
        std::string h;
        char b[3];
        // Taking each byte as unsigned stops 0xff from being sign-extended, which would print more
        // than two digits. The buffer holds those two and the terminator.
        for (unsigned char c : s)
            snprintf(b, 3, "%02x", c), h += b;
        return h;
    };
    want << "mapattr 0080\nsys " << hexs({f.systemData.begin(), f.systemData.end()}) << "\napp "
         << hexs({f.appData.begin(), f.appData.end()}) << "\n";
    // put() keeps a type's resources together: Cstr -5 and 129 follow 128.
    want << "res 43737472 128 00 " << hexs("PICT_RES") << " 31343400\n"
         << "res 43737472 -5 12 " << hexs(std::string(255, 'k')) << " \n"
         << "res 43737472 129 00 - ff0078\n"
         << "res 50494354 256 20 '' " << hexs(std::string(300, '\x11')) << "\n";
    // Equality with the full listing also rules out BAD lines and an exit status, since neither is
    // in the expected text.
    EXPECT_EQ(python_read(tmp / "f", true), want.str());
}

// One way to spoil the sample. Counts in the file are stored less one, so writing 0x0040 at 0x1d2
// claims 65 types. Reference entries are 12 bytes, so the second starts at 0x1e8, and giving it id
// 0x0080 repeats the first one's 128.
struct Damage {
    const char* name;
    size_t at;          // where to patch testfile.rsrc (or the new size, for truncation)
    std::string bytes;  // empty: truncate at 'at'
    const char* reason; // must appear in the error
};

class ResfileRefuses : public testing::TestWithParam<Damage> {};

// Each case goes through parse() for the reason and through read_file() for the status. In the
// text case the first four characters, %!PS, are taken as data offset 0x25215053, far past the
// end, so the range check refuses the file.
TEST_P(ResfileRefuses, DamagedFileWithAReasonNamingTheField) {
    std::string bytes = vktest::read_file(kFixtures + "testfile.rsrc");
    const Damage& d = GetParam();
    // A patch overwrites as many bytes as it brings, so the file keeps its size and only the
    // chosen field is wrong.
    if (d.bytes.empty())
        bytes.resize(d.at);
    else
        bytes.replace(d.at, d.bytes.size(), d.bytes);
    std::string error;
    EXPECT_FALSE(parse(bytes, &error));
    EXPECT_NE(error.find(d.reason), std::string::npos) << error;
    TempDir tmp;
    vktest::write_file(tmp / "bad", bytes);
    ResourceFile f;
    EXPECT_EQ(read_file(tmp / "bad", f), ReadStatus::damaged);
}

// Offsets in testfile.rsrc: map at 0x1b6, type list at 0x1d2, its one
// entry at 0x1d4, reference list at 0x1dc (12 bytes an entry), names at 0x20c.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResfileRefuses,
    testing::Values(
        Damage{"EmptyFile", 0, "", "too short"},
        Damage{"TruncatedHeader", 10, "", "too short for a resource file header"},
        Damage{"TruncatedMap", 500, "", "resource map (offset 0x1b6"},
        Damage{"DataOffsetInHeader", 0, std::string("\0\0\0\x10", 4), "data offset 0x10"},
        Damage{"DataLengthPastEnd", 8, std::string("\0\x01\0\0", 4), "data area"},
        Damage{"MapOffsetPastEnd", 4, std::string("\0\0\x02\0", 4), "resource map"},
        Damage{"MapShorterThanEmptyMap", 12, std::string("\0\0\0\x10", 4), "map length"},
        Damage{"MapOverlapsData", 4, std::string("\0\0\x01\x80", 4), "overlap"},
        Damage{"TypeListOffsetOutsideMap", 0x1ce, std::string("\xff\xf0", 2), "type list offset"},
        Damage{"NameListOffsetOutsideMap", 0x1d0, std::string("\x10\x00", 2), "name list offset"},
        Damage{"TypeCountPastMap", 0x1d2, std::string("\x00\x40", 2), "type list (65 types)"},
        Damage{"RefListPastMap", 0x1da, std::string("\x00\x70", 2),
               "reference list of type 'STR '"},
        Damage{"RefCountPastMap", 0x1d8, std::string("\x00\x09", 2), "reference list"},
        Damage{"NameOffsetOutsideNames", 0x1ea, std::string("\x00\x40", 2),
               "name offset 0x40 of resource 'STR ' 129"},
        Damage{"NameLengthPastMap", 0x20c, std::string("\x70", 1), "name of resource 'STR ' 129"},
        Damage{"ResourceDataOffsetOutsideData", 0x1e1, std::string("\x00\x00\xb4", 3),
               "data offset 0xb4 of resource 'STR ' 128"},
        Damage{"ResourceDataLengthPastData", 0x100, std::string("\x00\x00\x10\x00", 4),
               "data of resource 'STR ' 128 (4096 bytes)"},
        Damage{"TwoResourcesShareData", 0x1ed, std::string("\x00\x00\x00", 3), "share bytes"},
        Damage{"SameIdTwice", 0x1e8, std::string("\x00\x80", 2), "'STR ' 128 is listed twice"},
        Damage{"TextThatLooksLikeAHeader", 0,
               std::string("%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: x\n"), "data area"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A type list naming the same reference list many times would expand a
// small file into a huge one; sharing is refused.
TEST(ResfileRefusesShared, TypesSharingOneReferenceList) {
    ResourceFile f;
    f.put({fourcc("AAAA"), 1, 0, std::nullopt, "x"});
    f.put({fourcc("BBBB"), 2, 0, std::nullopt, "y"});
    std::string bytes = *serialize(f);
    // Second type entry: its reference list offset points at the first one's.
    const size_t typeList = 256 + 10 + 28;
    // Each one-byte resource takes 5 bytes with its length, hence 10 of data, and the type list
    // lies 28 bytes into the map, at 294. After its 2-byte count come 8-byte entries with the list
    // offset in their last two bytes, so the offset at 302 is copied over the one at 310.
    bytes.replace(typeList + 2 + 8 + 6, 2, bytes.substr(typeList + 2 + 6, 2));
    std::string error;
    EXPECT_FALSE(parse(bytes, &error));
    EXPECT_NE(error.find("share"), std::string::npos) << error;
}

TEST(ResfileWrite, RefusesWhatTheFormatCannotHold) {
    std::string error;
    ResourceFile longName;
    // One byte more than the length byte in front of a name can express.
    longName.put({STR, 1, 0, std::string(256, 'n'), ""});
    EXPECT_FALSE(serialize(longName, &error));
    EXPECT_NE(error.find("longer than 255"), std::string::npos) << error;

    // The second resource would start past the 24-bit data offset.
    ResourceFile big;
    // 0x1000000 bytes plus a 4-byte length put the second resource at 0x1000004, above the limit
    // of 0xffffff. The first starts at 0, so its size alone does not break that limit.
    big.put({STR, 1, 0, std::nullopt, std::string(0x1000000, 'b')});
    big.put({STR, 2, 0, std::nullopt, "after"});
    EXPECT_FALSE(serialize(big, &error));
    EXPECT_NE(error.find("24-bit"), std::string::npos) << error;

    ResourceFile twice;
    // Pushed straight into the vector because put() would replace the first entry and leave no
    // duplicate to refuse.
    twice.resources.push_back({STR, 7, 0, std::nullopt, "a"});
    twice.resources.push_back({STR, 7, 0, std::nullopt, "b"});
    EXPECT_FALSE(serialize(twice, &error));
    EXPECT_NE(error.find("'STR ' 7 appears twice"), std::string::npos) << error;
}

TEST(ResfileEdit, PutReplacesUniqueIdSkipsUsedRemoveDrops) {
    ResourceFile f;
    EXPECT_EQ(f.unique_id(STR), 128);
    f.put({STR, 128, 0, "a", "1"});
    f.put({STR, 129, 0, "b", "2"});
    f.put({fourcc("Cstr"), 128, 0, "c", "3"});
    // Ids are counted per type, from 128 up: 'STR ' has used 128 and 129, while 'Cstr' has used
    // only 128.
    EXPECT_EQ(f.unique_id(STR), 130);
    EXPECT_EQ(f.unique_id(fourcc("Cstr")), 129);
    f.put({STR, 128, 0, "a", "longer"});
    // Still three, as the second put() of 'STR ' 128 took the place of the first.
    ASSERT_EQ(f.resources.size(), 3u);
    EXPECT_EQ(f.find(STR, 128)->data, "longer");
    EXPECT_EQ(f.find_named(STR, "b")->id, 129);
    EXPECT_EQ(f.find_named(STR, "B"), nullptr);
    EXPECT_TRUE(f.remove(STR, 128));
    EXPECT_FALSE(f.remove(STR, 128));
    // A removed id is handed out again even though 129 is still in use, so callers must not expect
    // ids to keep rising.
    EXPECT_EQ(f.unique_id(STR), 128);
}

TEST(ResfileFiles, ReadStatusTellsMissingFromDamagedFromUnreadable) {
    TempDir tmp;
    ResourceFile f;
    std::string error;
    EXPECT_EQ(read_file(tmp / "nothing", f, &error), ReadStatus::missing);
    // Longer than the 16-byte header, so it is refused for what it says and not for being short.
    vktest::write_file(tmp / "text",
                       "Just a line of text, long enough to fill a header of some size...\n");
    EXPECT_EQ(read_file(tmp / "text", f, &error), ReadStatus::damaged);
    EXPECT_NE(error.find(tmp / "text"), std::string::npos);
    // A folder exists but cannot be read as a file, which must be reported neither as missing nor
    // as damaged.
    EXPECT_EQ(read_file(tmp.path(), f, &error), ReadStatus::io_error);
}

TEST(ResfileFiles, WriteKeepsTheModeOfAnExistingFileAndNewFilesFollowTheUmask) {
    TempDir tmp;
    ResourceFile f;
    // The old file has to be a valid resource file, since write_file() refuses to replace anything
    // else.
    vktest::write_file(tmp / "old", *serialize(f));
    // 0600 is narrower than a usual new file's mode, so a replacement that did not carry the mode
    // over would show.
    chmod((tmp / "old").c_str(), 0600);
    ASSERT_TRUE(write_file(tmp / "old", f));
    struct stat st {};
    stat((tmp / "old").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The umask belongs to the whole process, so it is set to a known value and put back after the
    // write. With 022, a new file's 0666 becomes 0644.
    mode_t old = umask(022);
    ASSERT_TRUE(write_file(tmp / "new", f));
    umask(old);
    stat((tmp / "new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(vktest::read_file(tmp / "new"), *serialize(f));
}

TEST(ResfileFiles, WriteThroughASymlinkReplacesTheFileItNames) {
    TempDir tmp;
    vktest::write_file(tmp / "real", *serialize(ResourceFile{}));
    // The target is relative, so it must be resolved from the link's own folder and not from the
    // working directory.
    fs::create_symlink("real", tmp / "link");
    ResourceFile f;
    f.put({STR, 1, 0, std::nullopt, "v"});
    ASSERT_TRUE(write_file(tmp / "link", f));
    // Putting a new file in place under the link's name would pass the write but turn the link
    // into a plain file and leave the real one stale.
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(vktest::read_file(tmp / "real"), *serialize(f));
}

// A failed replacement leaves the old file as it was and no temporary.
TEST(ResfileFiles, FailedWriteLeavesNoTemporaryAndReportsWhy) {
    TempDir tmp;
    fs::create_directory(tmp / "folder");
    ResourceFile f;
    std::string error;
    EXPECT_FALSE(write_file(tmp / "folder", f, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(write_file(tmp / "no/such/place", f, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    // A write that fails halfway (file size limit; works as root too).
    const std::string old = *serialize(f);
    vktest::write_file(tmp / "target", old);
    // Over 100000 bytes against a limit of 4096, so the write gets started but cannot finish.
    f.put({STR, 1, 0, std::nullopt, std::string(100000, 'z')});
    // Declared outside the block so that the limit object is gone before the checks run and read
    // files.
    bool wrote;
    {
        vktest::FileSizeLimit limit(4096);
        wrote = write_file(tmp / "target", f, &error);
    }
    EXPECT_FALSE(wrote);
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_EQ(vktest::read_file(tmp / "target"), old);
    // Counting the folder's entries finds a leftover temporary whatever its name, and also shows
    // that the failed write to no/such/place created no folders.
    size_t entries = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{});
    EXPECT_EQ(entries, 2u); // folder and target, no temporary
}

// Whatever sits under the name and is not a resource file may be the user's
// own data: it is never overwritten.
TEST(ResfileFiles, RefusesToOverwriteAFileThatIsNotAResourceFile) {
    TempDir tmp;
    const std::string text = "my notes, saved under the wrong name\n";
    vktest::write_file(tmp / "prefs", text);
    std::string error;
    // Even an empty ResourceFile, which serializes without error, must not replace the notes; the
    // refusal depends on what is already on disk.
    EXPECT_FALSE(write_file(tmp / "prefs", ResourceFile{}, &error));
    EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
    EXPECT_EQ(vktest::read_file(tmp / "prefs"), text);
}
