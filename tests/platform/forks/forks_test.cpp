/*
 * Checks how Finder information and resource forks are kept in the AppleDouble companion "._name"
 * beside a file, and how removing or renaming the file treats that companion. MacFixture has a
 * Python script build an ordinary companion, while companion() lays one out by hand for rare or
 * damaged shapes. Tests pass these through the forks calls, then judge the result by reading it
 * back, by comparing raw bytes, or by the output of the Python dump and epstool. Tests that touch
 * files make their own temporary folder, so they share no state. Both python3 and epstool must be
 * on the path.
 */
#include "platform/forks/forks.h"
#include "platform/resfile/resfile.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace vk;
using vk::resfile::fourcc;

namespace {

// VK_SOURCE_DIR has to be a string literal, since it is joined to the path beside it at compile
// time.
const std::string kTool = VK_SOURCE_DIR "/tests/platform/forks/ad_tool.py";
const std::string kRsrcReader = VK_SOURCE_DIR "/tests/platform/resfile/rsrc_reader.py";

// Standard error is merged into the result and the exit status is dropped, so a tool that fails
// shows up as text that lacks what the caller searches for.
std::string run(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Single quotes keep the shell from expanding anything in s, which must not itself contain a
// single quote.
std::string q(const std::string& s) {
    return "'" + s + "'";
}

// The dump comes from a separate Python reader, so a layout mistake shared by the C++ reader and
// writer still shows.
std::string dump(const std::string& companion) {
    return run("python3 " + q(kTool) + " dump " + q(companion));
}

// The lines of `epstool --dump` that describe the AppleDouble container.
std::string epstool(const std::string& companion) {
    // rfind(prefix, 0) == 0 is a starts-with test. The kept lines stay in epstool's order, so
    // callers can compare the whole result with one string.
    std::istringstream in(run("epstool --dump " + q(companion)));
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind(" File ", 0) == 0 || line.rfind(" Finder Info", 0) == 0 ||
            line.rfind(" Resource Fork", 0) == 0 || line.rfind(" PICT", 0) == 0 ||
            line.rfind("Macintosh", 0) == 0)
            out += line + "\n";
    return out;
}

using vktest::TempDir;

// These are 27 bytes, the 0x1b that the epstool line for a newly made preview must show.
const std::string kPict = "PICT-bytes-0123456789abcdef";

// fig.eps with a macOS-made companion: Finder info 'EPSF'/'MSWD' plus an
// attribute block in entry 9, and 'PICT' 256 in the fork.
struct MacFixture {
    // tmp is declared first because the two paths below are initialised from it.
    TempDir tmp;
    std::string file = tmp / "fig.eps";
    std::string companion = tmp / "._fig.eps";
    // With extra, the script also adds an entry 15 behind the fork and some bytes that no entry
    // owns.
    explicit MacFixture(bool extra = false) {
        vktest::write_file(file, "%!PS-Adobe-3.0 EPSF-3.0\n");
        vktest::write_file(tmp / "pict", kPict);
        run("python3 " + q(kTool) + " make " + q(companion) + " " + q(tmp / "pict") +
            (extra ? " --extra" : ""));
    }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the caller gets an empty ResourceFile, with the failure already recorded.
resfile::ResourceFile fork_of(const std::string& file) {
    std::string fork;
    EXPECT_EQ(forks::read_resource_fork(file, fork), forks::Status::ok);
    auto parsed = resfile::parse(fork);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : resfile::ResourceFile{};
}

} // namespace

TEST(ForksRead, MacStyleCompanionGivesFinderInfoAndPreview) {
    MacFixture mac;
    forks::FinderInfo info{};
    ASSERT_EQ(forks::read_finder_info(mac.file, info), forks::Status::ok);
    EXPECT_EQ(forks::finder_type(info), fourcc("EPSF"));
    EXPECT_EQ(forks::finder_creator(info), fourcc("MSWD"));
    EXPECT_EQ(info[8], 0x01); // Finder flags, byte for byte
    auto rf = fork_of(mac.file);
    // ASSERT stops the test here, since the next lines use the pointer that find returns.
    ASSERT_TRUE(rf.find(fourcc("PICT"), 256));
    EXPECT_EQ(rf.find(fourcc("PICT"), 256)->data, kPict);
    EXPECT_EQ(rf.find(fourcc("PICT"), 256)->name, "");
}

TEST(ForksRead, NoCompanionMeansZeroFinderInfoAndNoFork) {
    TempDir tmp;
    vktest::write_file(tmp / "plain", "x");
    forks::FinderInfo info;
    // Filled with 7 so that the zeros expected below must come from the call. The stale fork
    // string below does the same for the other reader.
    info.fill(7);
    EXPECT_EQ(forks::read_finder_info(tmp / "plain", info), forks::Status::absent);
    EXPECT_EQ(info, forks::FinderInfo{});
    std::string fork = "stale";
    EXPECT_EQ(forks::read_resource_fork(tmp / "plain", fork), forks::Status::absent);
    EXPECT_TRUE(fork.empty());
}

TEST(ForksPaths, CompanionSitsBesideTheFile) {
    EXPECT_EQ(forks::companion_path("/a/b/fig.eps"), "/a/b/._fig.eps");
    EXPECT_EQ(forks::companion_path("fig.eps"), "._fig.eps");
    // For a file in the root the slash must stay, or the companion would become a relative path.
    EXPECT_EQ(forks::companion_path("/fig"), "/._fig");
}

// Changing type and creator touches those 8 bytes and nothing else: the
// filler, the attribute block and the fork stay byte for byte.
TEST(ForksWrite, FinderInfoRewriteKeepsEveryOtherByte) {
    // The fixture's header is 26 bytes and its two descriptors take 12 each, so Finder information
    // starts at 50. Type is at 50 to 53 and creator at 54 to 57, the one range the loop below lets
    // differ.
    MacFixture mac;
    const std::string before = vktest::read_file(mac.companion);
    forks::FinderInfo info{};
    ASSERT_EQ(forks::read_finder_info(mac.file, info), forks::Status::ok);
    forks::set_type_creator(info, fourcc("TEXT"), fourcc("ttxt"));
    std::string error;
    ASSERT_TRUE(forks::write_finder_info(mac.file, info, &error)) << error;
    const std::string after = vktest::read_file(mac.companion);
    // Equal sizes are asserted first because the loop indexes both strings by the length of the
    // old one.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        if (i < 50 || i >= 58) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    EXPECT_EQ(after.substr(50, 8), "TEXTttxt");
    // The raw bytes are already compared. This also shows that a reader walking the attribute
    // block still finds the attribute and its value.
    EXPECT_NE(dump(mac.companion).find("attr com.apple.quarantine b'0081;5f000000;Safari;'"),
              std::string::npos);
}

// A bigger fork moves nothing before it; epstool finds the new preview.
TEST(ForksWrite, LargerForkRelayoutsAndKeepsTheAttributeBlock) {
    MacFixture mac;
    const std::string before = vktest::read_file(mac.companion);
    auto rf = fork_of(mac.file);
    const std::string bigger(5000, 'P');
    // This has the type and ID of the fixture's own picture, so it must take that one's place:
    // below, find returns the 5000 bytes and epstool lists a single PICT.
    rf.put({fourcc("PICT"), 256, 0, "", bigger});
    std::string error;
    ASSERT_TRUE(forks::write_resource_fork(mac.file, *resfile::serialize(rf), &error)) << error;
    const std::string after = vktest::read_file(mac.companion);
    // Bytes 26 to 37 are the first descriptor. The second, at 38 to 49, is left out of the
    // comparison because it holds the fork's length, which has to change.
    EXPECT_EQ(after.substr(26, 12), before.substr(26, 12)); // entry 9's descriptor
    EXPECT_EQ(after.substr(0, 26), before.substr(0, 26));
    // 50 + 3760 = 3810, so this covers everything from the end of the entry table to the start of
    // the fork.
    EXPECT_EQ(after.substr(50, 3760), before.substr(50, 3760));
    EXPECT_EQ(fork_of(mac.file).find(fourcc("PICT"), 256)->data, bigger);
    const size_t forkSize = resfile::serialize(rf)->size();
    // The picture's data is at 4070 = 3810 + 256 + 4: the fork's offset, the 256 bytes ahead of
    // its resource data, and the 4-byte length before the resource. In hex that is 0xfe6, and 5000
    // is 0x1388.
    EXPECT_EQ(epstool(mac.companion),
              "Macintosh Binary Format: AppleDouble\n File Type: EPSF\n File Creator: MSWD\n"
              " Finder Info: 50 3760\n Resource Fork: 3810 " +
                  std::to_string(forkSize) + "\n PICT: 4070 5000, 0xfe6 0x1388\n");
}

// An unknown entry after the fork moves with it, and the bytes between
// entries that belong to none stay where they were.
TEST(ForksWrite, UnknownEntryAfterTheForkMovesWithItsBytes) {
    MacFixture mac(true);
    const std::string before = dump(mac.companion);
    ASSERT_NE(before.find("entry 15 offset 4148 length 20"), std::string::npos) << before;
    // Keeps the dump from entry 15 on, so that its sha1 can be looked for again at the new offset.
    // Offset and length alone would not show that the 20 bytes are the same ones.
    const std::string extraSha = before.substr(before.find("entry 15"));
    ASSERT_TRUE(forks::write_resource_fork(mac.file, std::string(100, 'r')));
    // The fork still starts at 3810 and is now 100 bytes long, so entry 15 must move from 4148
    // back to 3910.
    const std::string after = dump(mac.companion);
    EXPECT_NE(after.find("entry 2 offset 3810 length 100"), std::string::npos) << after;
    EXPECT_NE(
        after.find("entry 15 offset 3910 length 20 " + extraSha.substr(extraSha.find("sha1"), 46)),
        std::string::npos)
        << after;
    // Offset 200 is ahead of the fork, so no change of the fork's size may shift these bytes.
    EXPECT_EQ(vktest::read_file(mac.companion).substr(200, 10), "gap bytes!");
    // Shrinking back to nothing keeps the entry, empty.
    ASSERT_TRUE(forks::write_resource_fork(mac.file, ""));
    // With an empty fork, entry 15 starts where the fork does, at 3810.
    EXPECT_NE(dump(mac.companion).find("entry 15 offset 3810 length 20"), std::string::npos);
}

// A new companion has macOS's own layout: one 4 KB block of header, Finder
// information and an empty attribute block, then the fork (here the empty
// fork macOS writes, for Finder information alone).
TEST(ForksWrite, NewCompanionHasTheLayoutMacOSWrites) {
    TempDir tmp;
    vktest::write_file(tmp / "fig.eps", "%!PS\n");
    forks::FinderInfo info{};
    forks::set_type_creator(info, fourcc("EPSF"), fourcc("vlmk"));
    ASSERT_TRUE(forks::write_finder_info(tmp / "fig.eps", info));
    const std::string d = dump(tmp / "._fig.eps");
    // The total size follows from the parts checked below: 3810 bytes up to the fork and 286 of
    // empty fork make 4096.
    EXPECT_NE(
        d.find("magic 00051607 version 00020000 filler 'Mac OS X        ' entries 2 size 4096"),
        std::string::npos)
        << d;
    EXPECT_NE(d.find("entry 9 offset 50 length 3760"), std::string::npos) << d;
    // The hex is the text EPSF followed by vlmk, type first and then creator.
    EXPECT_NE(d.find("finderinfo 45505346766c6d6b"), std::string::npos) << d;
    EXPECT_NE(d.find("ATTR total 3810 data_start 120 data_length 0 attrs 0"), std::string::npos)
        << d;
    EXPECT_NE(d.find("entry 2 offset 3810 length 286"), std::string::npos) << d;
    // The fork is read from offset 3810 of the companion by a second Python reader. It must list
    // no resource and report nothing as BAD.
    const std::string fork =
        run("python3 " + q(kRsrcReader) + " --layout " + q(tmp / "._fig.eps") + " 3810");
    EXPECT_EQ(fork.find("res "), std::string::npos) << fork;
    EXPECT_EQ(fork.find("BAD"), std::string::npos) << fork;
    EXPECT_NE(
        vktest::read_file(tmp / "._fig.eps").find("This resource fork intentionally left blank"),
        std::string::npos);

    // Then a preview: the fork grows in place at the end.
    resfile::ResourceFile rf;
    rf.put({fourcc("PICT"), 256, 0, "", kPict});
    ASSERT_TRUE(forks::write_resource_fork(tmp / "fig.eps", *resfile::serialize(rf)));
    // The type and creator lines show that writing the fork kept the Finder information written
    // before it.
    EXPECT_EQ(epstool(tmp / "._fig.eps"),
              "Macintosh Binary Format: AppleDouble\n File Type: EPSF\n File Creator: vlmk\n"
              " Finder Info: 50 3760\n Resource Fork: 3810 " +
                  std::to_string(resfile::serialize(rf)->size()) + "\n PICT: 4070 " +
                  std::to_string(kPict.size()) + ", 0xfe6 0x1b\n");
}

TEST(ForksWrite, ForkForAFileWithoutCompanionHasZeroFinderInfo) {
    TempDir tmp;
    vktest::write_file(tmp / "fig.eps", "%!PS\n");
    // "forkbytes" is not a valid resource fork. The call stores the bytes it is given without
    // parsing them, so a caller that needs a valid fork must serialize one first.
    ASSERT_TRUE(forks::write_resource_fork(tmp / "fig.eps", "forkbytes"));
    forks::FinderInfo info;
    info.fill(1);
    // The status is ok, not absent as for a file with no companion: writing the fork also made a
    // Finder information entry, filled with zeros.
    EXPECT_EQ(forks::read_finder_info(tmp / "fig.eps", info), forks::Status::ok);
    EXPECT_EQ(info, forks::FinderInfo{});
    std::string fork;
    EXPECT_EQ(forks::read_resource_fork(tmp / "fig.eps", fork), forks::Status::ok);
    EXPECT_EQ(fork, "forkbytes");
}

TEST(ForksWrite, RefusesWhenTheFileItselfIsMissing) {
    TempDir tmp;
    std::string error;
    EXPECT_FALSE(forks::write_finder_info(tmp / "gone.eps", forks::FinderInfo{}, &error));
    // A refused write must not leave a companion behind that belongs to no file.
    EXPECT_FALSE(fs::exists(tmp / "._gone.eps"));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// Companions written for the caller to sync their folder once are the
// companions synced one by one, new or rewritten, with no temporary left.
TEST(ForksWrite, BatchLeftToTheCallerToSyncWritesTheSameCompanions) {
    TempDir tmp;
    forks::FinderInfo info{};
    forks::set_type_creator(info, fourcc("PICT"), fourcc("vlmk"));
    // The three writes take different paths: the first makes the companion, the second changes the
    // fork's length, and the third rewrites Finder information in a companion that already has
    // both.
    auto write_both = [&](const std::string& file, forks::FolderSync sync) {
        vktest::write_file(file, "picture");
        EXPECT_TRUE(forks::write_finder_info(file, info, nullptr, sync));
        EXPECT_TRUE(forks::write_resource_fork(file, "a fork", nullptr, sync));
        EXPECT_TRUE(forks::write_finder_info(file, forks::FinderInfo{}, nullptr, sync));
    };
    write_both(tmp / "each.pict", forks::FolderSync::each);
    write_both(tmp / "batch.pict", forks::FolderSync::caller);
    ASSERT_TRUE(forks::sync_folder(tmp.path()));
    // Bytes 88..91 tag each companion with its own file's inode.
    auto untagged = [](std::string bytes) { return bytes.replace(88, 4, 4, '\0'); };
    // The two companions belong to different files, so their inode tags differ even when all else
    // is equal. untagged takes its argument by value because replace changes the string.
    EXPECT_EQ(untagged(vktest::read_file(tmp / "._batch.pict")),
              untagged(vktest::read_file(tmp / "._each.pict")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before the
    // comparison. A temporary left by either way of syncing would appear as an extra name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"._batch.pict", "._each.pict", "batch.pict", "each.pict"}));
    EXPECT_FALSE(forks::sync_folder(tmp / "gone"));
    EXPECT_FALSE(forks::sync_folder(tmp / "each.pict")); // not a folder
}

// Hand-made companions for the rare shapes: header + entries + data.
namespace {
// Each char conversion keeps the low 8 bits of the shifted value, highest byte first: 0x00051607
// gives 00 05 16 07.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Each entry is {ID, offset, length}, with the offset counted from the start of the file. The body
// begins at 26 + 12 per entry: 38 for one, 50 for two, 62 for three. Nothing is checked here, so a
// caller can describe entries that overlap or run past the end.
std::string companion(std::initializer_list<std::array<std::uint32_t, 3>> entries,
                      const std::string& body, std::uint32_t magic = 0x00051607,
                      std::uint32_t version = 0x00020000) {
    // The filler must be exactly 16 characters, here 8 of text and 8 spaces, or every offset after
    // it would be wrong.
    std::string b = be32(magic) + be32(version) + "Mac OS X        ";
    b += char(entries.size() >> 8);
    b += char(entries.size());
    for (auto& e : entries)
        b += be32(e[0]) + be32(e[1]) + be32(e[2]);
    return b + body;
}
} // namespace

TEST(ForksRareBranches, EntryEndingExactlyAtTheEndOfTheFile) {
    TempDir tmp;
    vktest::write_file(tmp / "f", "");
    // One entry: the fork, 4 bytes at 38..42, the file's last byte its last.
    vktest::write_file(tmp / "._f", companion({{2, 38, 4}}, "FORK"));
    std::string fork;
    ASSERT_EQ(forks::read_resource_fork(tmp / "f", fork), forks::Status::ok);
    EXPECT_EQ(fork, "FORK");
    // Adding Finder information puts its descriptor first and its data last.
    forks::FinderInfo info{};
    forks::set_type_creator(info, fourcc("EPSF"), fourcc("ABCD"));
    ASSERT_TRUE(forks::write_finder_info(tmp / "f", info));
    const std::string d = dump(tmp / "._f");
    // The second descriptor moves the end of the header from 38 to 50. The 4 fork bytes go to 50,
    // the 32 bytes of Finder information follow at 54, and the file ends at 86.
    EXPECT_NE(d.find("entries 2 size 86"), std::string::npos) << d;
    // This compares where the two lines stand in the dump, which is the order of the table. The
    // offsets show the data in the opposite order.
    EXPECT_LT(d.find("entry 9 offset 54 length 32"), d.find("entry 2 offset 50 length 4")) << d;
    ASSERT_EQ(forks::read_resource_fork(tmp / "f", fork), forks::Status::ok);
    EXPECT_EQ(fork, "FORK");
}

TEST(ForksRareBranches, EmptyForkEntryAtTheEndGetsItsDataAppended) {
    TempDir tmp;
    vktest::write_file(tmp / "f", "");
    // The empty fork entry's offset, 82 = 50 + 32, is the end of the file. It is valid though no
    // byte is there, and the 7 new bytes must land at that offset.
    vktest::write_file(tmp / "._f", companion({{9, 50, 32}, {2, 82, 0}}, std::string(32, 'i')));
    ASSERT_TRUE(forks::write_resource_fork(tmp / "f", "NEWFORK"));
    const std::string d = dump(tmp / "._f");
    EXPECT_NE(d.find("entry 2 offset 82 length 7"), std::string::npos) << d;
    forks::FinderInfo info;
    ASSERT_EQ(forks::read_finder_info(tmp / "f", info), forks::Status::ok);
    EXPECT_EQ(info[0], 'i');
}

TEST(ForksRareBranches, ShortFinderInfoEntryGrowsTo32Bytes) {
    TempDir tmp;
    vktest::write_file(tmp / "f", "");
    // The Finder information covers 50 to 65 and the fork starts right behind it at 66, so the
    // entry cannot grow without moving the fork.
    vktest::write_file(tmp / "._f", companion({{9, 50, 16}, {2, 66, 3}},
                                              "EPSFMSWD" + std::string(8, '\0') + "RSR"));
    forks::FinderInfo info{};
    ASSERT_EQ(forks::read_finder_info(tmp / "f", info), forks::Status::ok);
    EXPECT_EQ(forks::finder_type(info), fourcc("EPSF"));
    // Byte 20 is past the 16 stored ones, so it must read as zero and not as a byte of the fork
    // that follows.
    EXPECT_EQ(info[20], 0);
    // Byte 31 has no place in a 16-byte entry. Storing it takes the full 32 bytes, which pushes
    // the fork from 66 to 82.
    info[31] = 0x5a;
    ASSERT_TRUE(forks::write_finder_info(tmp / "f", info));
    const std::string d = dump(tmp / "._f");
    EXPECT_NE(d.find("entry 9 offset 50 length 32"), std::string::npos) << d;
    EXPECT_NE(d.find("entry 2 offset 82 length 3"), std::string::npos) << d;
    std::string fork;
    forks::read_resource_fork(tmp / "f", fork);
    EXPECT_EQ(fork, "RSR");
}

// Found by the fuzzer: an empty entry may point inside the fork; when the
// fork shrinks it must not be left pointing past the end.
TEST(ForksRareBranches, EmptyEntryPointingInsideAShrinkingFork) {
    TempDir tmp;
    vktest::write_file(tmp / "f", "");
    // Three descriptors end the header at 62. The fork covers 62 to 67 and entry 1, with no bytes,
    // points at 65. Once the fork is 2 bytes long the file ends at 64, so entry 1 is moved to the
    // fork's start.
    vktest::write_file(tmp / "._f", companion({{13, 62, 0}, {1, 65, 0}, {2, 62, 6}}, "ABCDEF"));
    ASSERT_TRUE(forks::write_resource_fork(tmp / "f", "xy"));
    const std::string d = dump(tmp / "._f");
    EXPECT_NE(d.find("entry 1 offset 62 length 0"), std::string::npos) << d;
    EXPECT_NE(d.find("entry 2 offset 62 length 2"), std::string::npos) << d;
    EXPECT_NE(d.find("size 64"), std::string::npos) << d;
}

// name becomes part of the gtest name, so it must be unique and hold only letters and digits.
// reason is a piece of text that the read error must contain.
struct Bad {
    const char* name;
    std::string bytes;
    const char* reason;
};

class ForksDamaged : public testing::TestWithParam<Bad> {};

// A damaged companion is reported and never rewritten.
TEST_P(ForksDamaged, RefusedForReadingAndNeverRewritten) {
    TempDir tmp;
    // The file itself exists, so the refused writes below come from the damaged companion and not
    // from a missing file.
    vktest::write_file(tmp / "f", "");
    vktest::write_file(tmp / "._f", GetParam().bytes);
    std::string error, fork;
    EXPECT_EQ(forks::read_resource_fork(tmp / "f", fork, &error), forks::Status::damaged);
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    forks::FinderInfo info{};
    EXPECT_EQ(forks::read_finder_info(tmp / "f", info), forks::Status::damaged);
    EXPECT_FALSE(forks::write_resource_fork(tmp / "f", "x", &error));
    EXPECT_FALSE(forks::write_finder_info(tmp / "f", info, &error));
    // The message has to name the companion, since that is the file the user must look at and not
    // the one passed in.
    EXPECT_NE(error.find("._f"), std::string::npos) << error;
    EXPECT_EQ(vktest::read_file(tmp / "._f"), GetParam().bytes);
}

// Each case breaks one rule and expects the message for it. A one-entry file with four body bytes
// is 42 long, so EntryPastEnd misses by one: 38 + 5 = 43. In EntryOffsetHuge, 0xFFFFFFF0 + 0x20
// wraps to 0x10 in 32 bits, which would seem to fit, so the sum needs a wider type.
// TableRunsPastEnd keeps 4 of the descriptor's 12 bytes. In EntriesOverlap both entries fit in the
// 100-byte file, so the overlap alone is at fault. Truncated gives its length because its bytes
// contain zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForksDamaged,
    testing::Values(
        Bad{"Truncated", std::string("\0\x05\x16\x07\0\x02", 6), "shorter than the 26-byte"},
        Bad{"AppleSingleMagic", companion({}, "", 0x00051600), "magic 0x51600"},
        Bad{"VersionOne", companion({}, "", 0x00051607, 0x00010000), "version 0x10000"},
        Bad{"TableRunsPastEnd", companion({{9, 50, 32}}, "").substr(0, 30), "entry table"},
        Bad{"EntryPastEnd", companion({{2, 38, 5}}, "1234"), "entry 2 (offset 0x26, length 0x5)"},
        Bad{"EntryOffsetHuge", companion({{2, 0xFFFFFFF0, 0x20}}, "1234"), "runs past the end"},
        Bad{"EntryOverlapsHeader", companion({{2, 20, 4}}, "1234"), "overlaps the header"},
        Bad{"EntriesOverlap", companion({{9, 62, 32}, {2, 80, 10}}, std::string(50, 'x')),
            "entries 9 and 2 overlap"},
        Bad{"SameEntryTwice", companion({{2, 50, 2}, {2, 52, 2}}, "abcd"), "entry 2 appears twice"},
        Bad{"EntryIdZero", companion({{0, 38, 2}}, "ab"), "invalid ID 0"},
        Bad{"TextFile", std::string("just some text, not a companion at all\n"),
            "not an AppleDouble"}),
    [](const testing::TestParamInfo<Bad>& info) { return std::string(info.param.name); });

TEST(ForksFiles, RemoveTakesTheCompanionAlong) {
    MacFixture mac;
    EXPECT_TRUE(forks::remove_file(mac.file));
    EXPECT_FALSE(fs::exists(mac.file));
    EXPECT_FALSE(fs::exists(mac.companion));
    // Already gone: still true, and a stale companion goes too.
    vktest::write_file(mac.companion, "stale");
    EXPECT_TRUE(forks::remove_file(mac.file));
    EXPECT_FALSE(fs::exists(mac.companion));
    // A file that cannot be removed keeps its companion.
    fs::create_directory(mac.tmp / "dir");
    vktest::write_file(mac.tmp / "._dir", "x");
    // The companion may go only once the file itself is gone, or a refused removal would lose the
    // file's type and preview.
    EXPECT_FALSE(forks::remove_file(mac.tmp / "dir"));
    EXPECT_TRUE(fs::exists(mac.tmp / "._dir"));
}

TEST(ForksFiles, RenameMovesTheCompanionAndDropsTheTargetsStaleOne) {
    MacFixture mac;
    // Read before the rename, because the companion is no longer under this name afterwards.
    const std::string companionBytes = vktest::read_file(mac.companion);
    vktest::write_file(mac.tmp / "new.eps", "old target");
    vktest::write_file(mac.tmp / "._new.eps", "stale preview of the old target");
    ASSERT_TRUE(forks::rename_file(mac.file, mac.tmp / "new.eps"));
    EXPECT_FALSE(fs::exists(mac.file));
    EXPECT_FALSE(fs::exists(mac.companion));
    EXPECT_EQ(vktest::read_file(mac.tmp / "._new.eps"), companionBytes);

    // Without a companion of its own, the target's stale one is removed.
    vktest::write_file(mac.tmp / "plain", "p");
    // The target's companion is now the one moved there above. It describes the file being
    // replaced, so leaving it would give plain a preview that is not its own.
    ASSERT_TRUE(forks::rename_file(mac.tmp / "plain", mac.tmp / "new.eps"));
    EXPECT_FALSE(fs::exists(mac.tmp / "._new.eps"));
    EXPECT_EQ(vktest::read_file(mac.tmp / "new.eps"), "p");

    // A failed rename changes nothing.
    EXPECT_FALSE(forks::rename_file(mac.tmp / "absent", mac.tmp / "new.eps"));
    EXPECT_TRUE(fs::exists(mac.tmp / "new.eps"));

    // The same file under two names: nothing moves, nothing is lost.
    vktest::write_file(mac.tmp / "._new.eps", companionBytes);
    fs::create_hard_link(mac.tmp / "new.eps", mac.tmp / "alias.eps");
    // POSIX rename succeeds and does nothing when both names are the same file. alias.eps has no
    // companion, so the usual rule of dropping the target's stale one would delete a companion
    // that is still valid.
    EXPECT_TRUE(forks::rename_file(mac.tmp / "alias.eps", mac.tmp / "new.eps"));
    EXPECT_EQ(vktest::read_file(mac.tmp / "._new.eps"), companionBytes);
}

// Where the companion cannot follow, the rename fails and the older file
// and its companion are as they were; the new file stays under its own name.
TEST(ForksFiles, RenameThatCannotPlaceTheCompanionKeepsTheOlderFile) {
    TempDir tmp;
    // The new file has a temporary's name, as when a finished output is put in place of an older
    // one. Its companion would be "._.vk-tmp-new".
    const std::string older = tmp / "out.eps", fresh = tmp / ".vk-tmp-new";
    struct Case {
        const char* what;
        void (*setUp)(const TempDir&);
    };
    // The first case blocks removal: the new file has no companion, and the folder in the way
    // cannot be dropped as a stale one. The second blocks the move: the new file's companion is a
    // folder, which cannot be renamed over a plain file.
    const Case cases[] = {
        {"a folder where the companion goes",
         [](const TempDir& t) { mkdir((t / "._out.eps").c_str(), 0755); }},
        {"a companion that cannot take the place of the older one",
         [](const TempDir& t) {
             vktest::write_file(t / "._out.eps", "older companion");
             mkdir((t / "._.vk-tmp-new").c_str(), 0755); // renaming it over a file fails
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is shared by the cases, so it is emptied first. The second pattern matches
        // dot names but not "." or "..", and both patterns stay outside the quotes so that the
        // shell expands them.
        vktest::run("rm -rf " + vktest::quote(tmp.path()) + "/* " + vktest::quote(tmp.path()) +
                    "/.[!.]*");
        vktest::write_file(older, "older");
        vktest::write_file(fresh, "new");
        c.setUp(tmp);
        // In the second case this is "older companion", so a rename that dropped the old companion
        // before finding that the new one cannot move would be caught.
        const std::string companionBefore = vktest::read_file(tmp / "._out.eps");
        EXPECT_FALSE(forks::rename_file(fresh, older));
        EXPECT_EQ(vktest::read_file(older), "older");
        EXPECT_EQ(vktest::read_file(fresh), "new");
        EXPECT_EQ(vktest::read_file(tmp / "._out.eps"), companionBefore);
    }
}

// A name too long to have a companion has none to remove: the rename
// succeeds; a companion that should come along cannot, and nothing moves.
TEST(ForksFiles, RenameToANameTooLongForACompanion) {
    TempDir tmp;
    // The name is 250 + 5 = 255 bytes, the longest Linux file systems usually allow. With "._" in
    // front it would be 257, so no companion can exist for it.
    const std::string longName = tmp / (std::string(250, 'n') + ".pict");
    vktest::write_file(longName, "older");
    vktest::write_file(tmp / "new", "new");
    ASSERT_TRUE(forks::rename_file(tmp / "new", longName));
    EXPECT_EQ(vktest::read_file(longName), "new");
    // Only the long name is left: the source has moved and no companion was made.
    EXPECT_EQ(vktest::entries(tmp.path()).size(), 1u);

    vktest::write_file(tmp / "other", "other");
    vktest::write_file(tmp / "._other", "its companion");
    // Going ahead without the companion would silently lose it, so here the name's length is an
    // error, unlike in the rename above.
    EXPECT_FALSE(forks::rename_file(tmp / "other", longName));
    EXPECT_EQ(vktest::read_file(longName), "new");
    EXPECT_EQ(vktest::read_file(tmp / "other"), "other");
}

TEST(ForksFiles, RewriteKeepsTheCompanionsMode) {
    MacFixture mac;
    // 0640 is neither the 0600 usual for a temporary nor the 0644 a new file gets under the common
    // umask, so it can only come from the old companion.
    chmod(mac.companion.c_str(), 0640);
    ASSERT_TRUE(forks::write_resource_fork(mac.file, "x"));
    struct stat st {};
    stat(mac.companion.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
