// Finder information kept in companions that are not files.
#include "app/choosers/fileinfo.h"
#include "app/console/output.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plants a FIFO or a symlink to /dev/zero at a file's "._" companion path, then reads and sets
// that file's Finder information. The read must give 0, the console must name the companion, and
// no regular file may have taken its place.
TEST(FileInfo, ACompanionThatIsNoFileIsNamedAndLeftAlone) {
    vktest::TempDir dir;
    struct Case {
        const char* name;
        void (*plant)(const std::string& companion);
    } cases[] = {
        {"fifo.txt", [](const std::string& c) { mkfifo(c.c_str(), 0600); }},
        {"zero.txt", [](const std::string& c) { symlink("/dev/zero", c.c_str()); }},
    };
    for (const Case& c : cases) {
        const std::string file = dir / c.name, companion = dir / ("._" + std::string(c.name));
        vktest::write_file(file, "text");
        c.plant(companion);
        vk::console::clear();
        std::uint32_t creator = 1, type = 1;
        // Opening a FIFO to read blocks while it has no writer, and /dev/zero never ends, so
        // reading either like a file would hang here.
        EXPECT_EQ(vk::get_full_info(file, &creator, &type), 0) << c.name;
        vk::set_file_info(file, 0x74747874, 0x54455854); // 'ttxt' 'TEXT'
        // Either call may have printed the path, since the console was cleared before both.
        EXPECT_NE(vk::console::document().find(companion), std::string::npos)
            << vk::console::document();
        struct stat st {};
        // lstat examines the link itself, where stat would follow it to /dev/zero.
        ASSERT_EQ(lstat(companion.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << c.name << ": replaced";
    }
}

} // namespace
