// Loading an entry of a module: the loader's reason when it fails, and the
// scope asked for (checked against the loader's own lookup of what is
// visible to the whole process).
#include "platform/modules/modules.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

const std::string kPdfModule =
    std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents/MacOS/Vellumkit-pdf.so";
constexpr char kPdfEntry[] = "vellumkit_pdf_first_page";

TEST(Modules, AModuleOrEntryThatIsNotThereGivesTheLoadersReason) {
    vktest::TempDir dir;
    vktest::write_file(dir / "short.so", "x");
    struct Case {
        std::string path;
        const char* name;
        std::string reason;
    } const cases[] = {
        {dir / "none.so", kPdfEntry, dir / "none.so: cannot open shared object file"},
        {dir / "short.so", kPdfEntry, dir / "short.so: file too short"},
        {kPdfModule, "no_such_entry", "undefined symbol: no_such_entry"},
    };
    for (const Case& c : cases) {
        std::string why = "stale";
        EXPECT_EQ(vk::modules::entry(c.path, c.name, vk::modules::Scope::local, &why), nullptr);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(Modules, LocalEntriesStayInsideTheirModuleGlobalOnesDoNot) {
    std::string why;
    void* local = vk::modules::entry(kPdfModule, kPdfEntry, vk::modules::Scope::local, &why);
    ASSERT_NE(local, nullptr) << why;
    EXPECT_EQ(dlsym(RTLD_DEFAULT, kPdfEntry), nullptr);
    // Asked again, global: the loaded module is made visible to everyone.
    EXPECT_EQ(vk::modules::entry(kPdfModule, kPdfEntry, vk::modules::Scope::global, &why), local);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, kPdfEntry), local);
}

} // namespace
