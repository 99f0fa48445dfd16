// The settings store. See settings.h for the file's layout.
//
// Each operation reads the whole file, looks up or changes one 'Cstr'
// resource and, when it changed something, writes the file back atomically.
// The file is small (a few dozen short strings), so this costs nothing that a
// user could notice, and it keeps the promise that nothing is cached.
#include "app/settings/settings.h"

#include "app/console/output.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "platform/resfile/resfile.h"
#include "platform/shellquote/shellquote.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace vk {

std::string prefsFile;

namespace {

constexpr std::uint32_t kCstr = resfile::fourcc("Cstr");
constexpr std::size_t kReturnSize = 256; // return_str
constexpr char kNotRegular[] = "it is not a regular file";

bool havePrefs = false;
bool prefsDamaged = false;   // the file exists but does not parse
bool damageReported = false; // said once per run
std::string damageReason;
char return_str[kReturnSize];

void build_path() {
    prefsFile = prefsPath + "/" + kPrefsName;
}

// Opens the store: reads the whole file. Reports a damaged file once.
bool open_store(resfile::ResourceFile& file) {
    build_path();
    std::string error;
    switch (resfile::read_file(prefsFile, file, &error)) {
    case resfile::ReadStatus::ok:
        return true;
    case resfile::ReadStatus::damaged:
        prefsDamaged = true;
        damageReason = error;
        return false;
    case resfile::ReadStatus::missing:
        return false;
    case resfile::ReadStatus::io_error:
        break;
    }
    // A FIFO would block the read (and the template copy) for ever, and a
    // device never ends: only a regular file is a store. (The read opens
    // without blocking and refuses it; asked only then, as it is rare.)
    struct stat st {};
    if (stat(prefsFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        prefsDamaged = true;
        damageReason = kNotRegular;
    }
    return false;
}

const resfile::Resource* lookup(const resfile::ResourceFile& file, std::string_view key) {
    if (key.empty() || key.size() > kKeyMax) return nullptr;
    return file.find_named(kCstr, key);
}

// The stored text: the data up to its terminator.
std::string_view value_of(const resfile::Resource& r) {
    std::string_view data(r.data);
    auto nul = data.find('\0');
    return nul == std::string_view::npos ? data : data.substr(0, nul);
}

void report_damage() {
    if (!prefsDamaged || damageReported) return;
    damageReported = true;
    if (damageReason == kNotRegular)
        text_printf("The preferences file \"%s\" is not a regular file.\n", prefsFile.c_str());
    else
        text_printf("The preferences file \"%s\" is damaged (%s).\n", prefsFile.c_str(),
                    damageReason.c_str());
    text_printf("It was left as it is; the default settings are used for this run.\n\n");
}

} // namespace

bool have_prefs() {
    return havePrefs;
}

void check_config() {
    havePrefs = false;
    prefsDamaged = false;
    damageReported = false;
    resfile::ResourceFile file;
    if (open_store(file)) havePrefs = true;
}

void make_config() {
    if (!havePrefs && prefsDamaged) {
        // Copying the template over it would throw away whatever the user had
        // stored; leave it for the user to look at or remove.
        report_damage();
        return;
    }
    if (!havePrefs) {
        text_printf("Creating the vellumkit preferences file.\n");
        std::string tmpl = contentsPath + "/Resources/" + kPrefsName;
        text_printf("Moving \"%s\" to \"%s\"\n\n", tmpl.c_str(), prefsPath.c_str());
        // What cp says, errors included, goes into the console as it comes.
        InvokeTool3("cp " + shell_quote(tmpl) + " " + shell_quote(prefsPath) + " 2>&1");
        check_config();
    }
    if (!havePrefs) {
        report_damage();
        text_printf("\nI can't find the vellumkit preferences file!\n");
        text_printf("You may as well quit right now!\n\n");
    }
}

const char* get_str_resource(std::string_view key) {
    if (!havePrefs) return nullptr;
    resfile::ResourceFile file;
    if (!open_store(file)) {
        report_damage();
        return nullptr;
    }
    const resfile::Resource* r = lookup(file, key);
    if (!r || r->data.size() <= 1 || r->data.size() > kReturnSize - 1) return nullptr;
    std::string_view v = value_of(*r);
    if (v.empty()) return nullptr;
    std::memcpy(return_str, v.data(), v.size());
    return_str[v.size()] = '\0';
    return return_str;
}

std::optional<std::string> get_string(std::string_view key) {
    if (!havePrefs) return std::nullopt;
    resfile::ResourceFile file;
    if (!open_store(file)) {
        report_damage();
        return std::nullopt;
    }
    const resfile::Resource* r = lookup(file, key);
    if (!r || r->data.size() <= 1) return std::nullopt;
    std::string_view v = value_of(*r);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

bool set_str_resource(std::string_view key, std::string_view value) {
    if (!havePrefs) return false;
    if (key.empty() || key.size() > kKeyMax) return false;
    if (value.find('\0') != std::string_view::npos) return false;
    resfile::ResourceFile file;
    if (!open_store(file)) {
        report_damage();
        return false;
    }
    // A preferences file the user made read-only stays as it is, although
    // replacing it by a rename would be allowed.
    struct stat st {};
    if (stat(prefsFile.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) return false;
    std::string data(value);
    data.push_back('\0');
    if (resfile::Resource* r = file.find_named(kCstr, key)) {
        r->data = std::move(data);
    } else {
        resfile::Resource added;
        added.type = kCstr;
        added.id = file.unique_id(kCstr);
        added.name = std::string(key);
        added.data = std::move(data);
        file.put(std::move(added));
    }
    return resfile::write_file(prefsFile, file);
}

} // namespace vk
