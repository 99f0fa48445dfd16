// The shared file helpers: path parts, the capped read, the buffered writer
// and the atomic writer's separate steps and options.
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/uri.h"
#include "platform/files/writer.h"
#include "platform/forks/forks.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using vktest::TempDir;
namespace files = vk::files;

namespace {

using vktest::entries;

TEST(FilesPaths, ExtensionOnlyOfTheLastName) {
    struct Case {
        const char* path;
        const char* stem;
    } const cases[] = {{"/a/b/fig.eps", "/a/b/fig"},
                       {"/a.b/fig", "/a.b/fig"},
                       {"/a.b/fig.x.eps", "/a.b/fig.x"},
                       {"fig.", "fig"},
                       {"/a/.hidden", "/a/"},
                       {"plain", "plain"}};
    for (const Case& c : cases)
        EXPECT_EQ(files::without_extension(c.path), c.stem) << c.path;
}

TEST(FilesPaths, CutAtLastSlashLeavesTheRootEmpty) {
    struct Case {
        const char* path;
        const char* cut;
    } const cases[] = {{"/opt/Vellumkit.app/Contents/MacOS", "/opt/Vellumkit.app/Contents"},
                       {"/Vellumkit.app", ""},
                       {"bare", "bare"},
                       {"", ""}};
    for (const Case& c : cases) {
        std::string path = c.path;
        files::cut_at_last_slash(path);
        EXPECT_EQ(path, c.cut) << c.path;
    }
}

TEST(FilesPaths, FolderAndNameOfEachShape) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } const cases[] = {{"/a/b/fig.eps", "/a/b", "fig.eps"},
                       {"/fig.eps", "/", "fig.eps"},
                       {"fig.eps", ".", "fig.eps"},
                       {"docs/fig.eps", "docs", "fig.eps"},
                       {"/a/b/", "/a/b", ""},
                       {"", ".", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(files::folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(files::name_of(c.path), c.name) << c.path;
    }
}

TEST(FilesRead, WholeFileOrWhyNot) {
    TempDir tmp;
    std::string bytes, error;
    vktest::write_file(tmp / "ten", "0123456789");
    EXPECT_EQ(files::read_whole(tmp / "ten", 10, "too big", bytes, &error), files::ReadStatus::ok);
    EXPECT_EQ(bytes, "0123456789");
    EXPECT_EQ(files::read_whole(tmp / "ten", 9, "too big", bytes, &error),
              files::ReadStatus::too_large);
    EXPECT_EQ(error, tmp / "ten" + ": too big (10 bytes)");
    EXPECT_EQ(files::read_whole(tmp / "none", 9, "too big", bytes, &error),
              files::ReadStatus::missing);
    EXPECT_EQ(files::read_whole(tmp.path(), 9, "too big", bytes, &error),
              files::ReadStatus::not_regular);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(files::read_whole(tmp / "fifo", 9, "too big", bytes, &error), // must not hang
              files::ReadStatus::not_regular);
    EXPECT_EQ(error, tmp / "fifo" + ": not a regular file");
}

TEST(FilesWriter, SmallAndLargePiecesKeepTheirOrderAndPutAtWritesOver) {
    TempDir tmp;
    const int fd = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    files::Writer out(8, 4); // a tiny buffer, so every path is taken
    out.attach(fd);
    out.put("ab");
    out.put("cdefgh"); // direct, after what is buffered
    out.put("ij");
    const off_t at = out.offset();
    out.put("XXXXXXXXXX"); // larger than the buffer
    out.put("k");
    out.put_at(at, "lm");
    EXPECT_TRUE(out.flush());
    ::close(fd);
    EXPECT_EQ(vktest::read_file(tmp / "out"), "abcdefghijlmXXXXXXXXk");
}

// Into a paced pipe, pieces of a file go from the file itself, in order with
// what is buffered; where the file no longer holds them (cut since they were
// read), the bytes held are written.
TEST(FilesWriter, SplicedPiecesKeepTheirOrderAndTheBytesHeld) {
    TempDir tmp;
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 23);
    vktest::write_file(tmp / "src", content);
    const int src = ::open((tmp / "src").c_str(), O_RDONLY);
    ASSERT_GE(src, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    files::Writer out(16, 8);
    out.attach(p[1]);
    out.set_paced(true);
    // Read on the side, as Ghostscript would, while the pipe is fed.
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
            got.append(buf, std::size_t(n));
    });
    const std::string_view all(content);
    out.put("head ");
    out.put_spliced(src, 1000, all.substr(1000, 200000));
    out.put_spliced(src, 7, all.substr(7, 3)); // too small to splice
    ASSERT_EQ(::truncate((tmp / "src").c_str(), 250000), 0);
    out.put_spliced(src, 200000, all.substr(200000, 100000)); // half of it gone from the file
    out.put(" tail");
    EXPECT_TRUE(out.flush());
    ::close(p[1]);
    reader.join();
    EXPECT_TRUE(got == "head " + content.substr(1000, 200000) + content.substr(7, 3) +
                           content.substr(200000, 100000) + " tail");
    ::close(src);
}

// Flushed files are put in place later, in an order of the caller's; until
// then the target keeps its old bytes, and one never published goes.
TEST(FilesAtomic, FlushAndPublishAreSeparateSteps) {
    TempDir tmp;
    vktest::write_file(tmp / "page", "old");
    files::AtomicFile first(tmp / "page");
    ASSERT_TRUE(first.open(nullptr));
    ASSERT_TRUE(first.write("n", nullptr));
    ASSERT_TRUE(first.write("ew", nullptr));
    ASSERT_TRUE(first.write_at(0, "N", nullptr));
    ASSERT_TRUE(first.flush(nullptr));
    EXPECT_EQ(vktest::read_file(tmp / "page"), "old");
    EXPECT_EQ(vktest::read_file(first.temp_path()), "New");

    files::AtomicFile moved = std::move(first); // to the thread that publishes
    EXPECT_EQ(entries(tmp.path()).size(), 2u);
    ASSERT_TRUE(moved.publish(nullptr));
    EXPECT_EQ(vktest::read_file(tmp / "page"), "New");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"page"});

    {
        files::AtomicFile dropped(tmp / "page");
        ASSERT_TRUE(dropped.open(nullptr));
        ASSERT_TRUE(dropped.write("never", nullptr));
        ASSERT_TRUE(dropped.flush(nullptr));
        std::string error;
        EXPECT_FALSE(files::AtomicFile(tmp / "other").publish(&error)); // nothing flushed
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(vktest::read_file(tmp / "page"), "New");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"page"});
}

// What the seams saw, in order: each sync with the file and the bytes it
// held then, each rename.
std::vector<std::string> durability;

int logged_sync(int fd) {
    struct stat st {};
    fstat(fd, &st);
    durability.push_back("sync " +
                         fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() + " " +
                         std::to_string(st.st_size));
    return ::fsync(fd);
}

bool logged_rename(const std::string& from, const std::string& to) {
    durability.push_back("rename " + from);
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// The temporary is on disk, all of it, before it takes the target's name,
// whether we wrote it or another program did.
TEST(FilesAtomic, SyncedInFullBeforeTheRename) {
    TempDir tmp;
    for (bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "written by another program" : "written by us");
        durability.clear();
        files::Options seams;
        seams.rename = logged_rename;
        seams.sync = logged_sync;
        files::AtomicFile file(tmp / "page", seams);
        ASSERT_TRUE(file.open(nullptr));
        if (handedOver) {
            file.hand_over();
            vktest::write_file(file.temp_path(), "bytes");
        } else {
            ASSERT_TRUE(file.write("bytes", nullptr));
        }
        const std::string temp = file.temp_path();
        ASSERT_TRUE(file.commit(nullptr));
        EXPECT_EQ(durability, (std::vector<std::string>{"sync " + temp + " 5", "rename " + temp}));
        EXPECT_EQ(vktest::read_file(tmp / "page"), "bytes");
    }
}

// The same by the synced file's inode: /proc names a file made without a
// name by what it was made as.
int logged_inode_sync(int fd) {
    struct stat st {};
    fstat(fd, &st);
    durability.push_back("sync " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size));
    return ::fsync(fd);
}

// A temporary made without a name shows in the folder only once flushed,
// is synced in full under its name before the rename, keeps the replaced
// file's mode, and one dropped before leaves nothing. Where links are kept,
// the file a link names is replaced; a folder in the way is left to open().
TEST(FilesAtomic, UnnamedTemporaryNamedWhenFlushed) {
    TempDir tmp;
    vktest::write_file(tmp / "page", "old");
    ASSERT_EQ(::chmod((tmp / "page").c_str(), 0600), 0);
    fs::create_directory(tmp / "folder");
    EXPECT_FALSE(files::AtomicFile(tmp / "folder").open_unnamed());
    fs::create_symlink("page", tmp / "link");
    {
        files::AtomicFile through(tmp / "link");
        ASSERT_TRUE(through.open_unnamed());
        ASSERT_TRUE(through.write("linked", nullptr) && through.commit(nullptr));
    }
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(vktest::read_file(tmp / "page"), "linked");
    fs::remove(tmp / "link");
    fs::remove(tmp / "folder");
    vktest::write_file(tmp / "page", "old");

    files::Options unnamed;
    unnamed.inPlaceOfLinks = false;
    unnamed.prefix = ".t-";
    {
        files::AtomicFile dropped(tmp / "page", unnamed);
        ASSERT_TRUE(dropped.open_unnamed());
        ASSERT_TRUE(dropped.write("never", nullptr));
    }
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"page"});

    durability.clear();
    unnamed.rename = logged_rename;
    unnamed.sync = logged_inode_sync;
    files::AtomicFile file(tmp / "page", unnamed);
    ASSERT_TRUE(file.open_unnamed());
    ASSERT_TRUE(file.write("new bytes", nullptr));
    ASSERT_TRUE(file.write_at(0, "N", nullptr));
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"page"});
    EXPECT_EQ(file.temp_path(), "");
    ASSERT_TRUE(file.flush(nullptr));
    const std::string temp = file.temp_path();
    struct stat named {};
    EXPECT_EQ(fs::path(temp).filename().string().rfind(".t-", 0), 0u) << temp;
    EXPECT_EQ(entries(tmp.path()).size(), 2u);
    EXPECT_EQ(vktest::read_file(tmp / "page"), "old");
    ASSERT_EQ(::stat(temp.c_str(), &named), 0);
    EXPECT_EQ(named.st_nlink, 1u);
    ASSERT_TRUE(file.publish(nullptr));
    EXPECT_EQ(durability, (std::vector<std::string>{"sync " + std::to_string(named.st_ino) + " 9",
                                                    "rename " + temp}));
    EXPECT_EQ(vktest::read_file(tmp / "page"), "New bytes");
    EXPECT_EQ(fs::status(tmp / "page").permissions(), fs::perms(0600));
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"page"});
}

// An output takes the place of a link rather than writing through it, gets
// a new file's usual mode, and can be written by another program.
TEST(FilesAtomic, OutputReplacementReplacesALinkAndTakesAnotherWritersBytes) {
    TempDir tmp;
    vktest::write_file(tmp / "elsewhere", "keep");
    fs::create_symlink("elsewhere", tmp / "fig.tiff");
    vktest::write_file(tmp / "._fig.tiff", "stale companion");

    files::AtomicFile out(tmp / "fig.tiff", vk::forks::output_replacement());
    ASSERT_TRUE(out.open(nullptr));
    EXPECT_EQ(files::name_of(out.temp_path()).rfind(".vk-tmp-", 0), 0u) << out.temp_path();
    out.hand_over();
    vktest::write_file(out.temp_path(), "pixels");
    ASSERT_TRUE(out.commit(nullptr));

    EXPECT_FALSE(fs::is_symlink(tmp / "fig.tiff"));
    EXPECT_EQ(vktest::read_file(tmp / "fig.tiff"), "pixels");
    EXPECT_EQ(vktest::read_file(tmp / "elsewhere"), "keep");
    EXPECT_FALSE(fs::exists(tmp / "._fig.tiff")); // it described the old file

    const mode_t saved = umask(002);
    files::AtomicFile fresh(tmp / "new.tiff", vk::forks::output_replacement());
    const bool made = fresh.open(nullptr) && fresh.write("x", nullptr) && fresh.commit(nullptr);
    umask(saved);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "new.tiff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// A writer that goes on writing after a failure (and checks only at the
// end) hears of the first failure, and the old file stays.
TEST(FilesAtomic, TheFirstFailureIsTheOneReported) {
    TempDir tmp;
    vktest::write_file(tmp / "fig.eps", "old");
    files::AtomicFile out(tmp / "fig.eps", vk::forks::output_replacement());
    bool opened, committed;
    std::string error;
    {
        vktest::FileSizeLimit limit(4096);
        opened = out.open(nullptr);
        for (int i = 0; i < 100; ++i)
            out.write(std::string(1000, 'x'), nullptr);
        committed = out.commit(&error);
    }
    ASSERT_TRUE(opened);
    EXPECT_FALSE(committed);
    EXPECT_EQ(out.error_number(), EFBIG) << error;
    EXPECT_EQ(vktest::read_file(tmp / "fig.eps"), "old");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"fig.eps"});
}

} // namespace

// File URIs carry a name's bytes: every byte out and back the same, the
// shapes other programs send understood, anything else refused.
TEST(FileUri, BytesGoOutAndComeBackTheSame) {
    const std::string name = "/home/u/caf\xe9 a%b#c?d \"\xff\x01.eps";
    const std::string uri = vk::files::file_uri(name);
    EXPECT_EQ(uri, "file:///home/u/caf%E9%20a%25b%23c%3Fd%20%22%FF%01.eps");
    EXPECT_EQ(vk::files::path_of_file_uri(uri), name);
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///a/b%20c", "/a/b c"},
        {"file://localhost/a", "/a"},
        {"file:/a/%e9", "/a/\xe9"},
        {"file:///a/b?x=1#y", "/a/b"},
        {"file:///a/100%", "/a/100%"},
        {"file:///a/%zz", "/a/%zz"},
        {"file:///etc/passwd%00.eps", std::nullopt},
        {"file://elsewhere/a", std::nullopt},
        {"file:a", std::nullopt},
        {"http://x/a", std::nullopt},
        {"/a/b", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vk::files::path_of_file_uri(c.uri), c.path) << c.uri;
}
