// Vellumkit: converts PostScript, EPS and PDF documents by driving Ghostscript.
//
//   vellumkit [FILE...]          the console window; FILEs are opened documents
//   vellumkit --batch FILE...    no window: convert each FILE, print the
//                                console on standard output, exit 1 if any failed
//   vellumkit --batch -j N FILE...  the same, N files at a time (default: one
//                                a processor), each file's text kept together
//   vellumkit --batch --json ...  one JSON object a file on standard output,
//                                the console on standard error
//   vellumkit --version
#include "app/runner/runner.h"
#include "app/shell/batch.h"
#include "app/shell/startup.h"
#include "app/shell/window_main.h"
#include "platform/folders/folders.h"
#include "platform/modules/modules.h"
#include "platform/processes/processes.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The window lives in a module of its own beside the executable, so that a
// batch (and --version) starts without loading Qt and the bus: most of a
// short batch's start-up used to be the dynamic linking of libraries it
// never called.
int run_window(int argc, char** argv, const std::vector<std::string>& files) {
    std::string module = vk::folders::executable_path();
    module.resize(module.rfind('/') + 1);
    module += vk::kWindowModule;
    // Global, unlike the PDF module: the window's code was part of the
    // executable, whose symbols whatever loads later may bind to, and it
    // stays so.
    std::string why;
    auto entry = reinterpret_cast<vk::WindowMain>(
        vk::modules::entry(module, vk::kWindowEntry, vk::modules::Scope::global, &why));
    if (!entry) {
        std::fprintf(stderr, "vellumkit: the window cannot be opened: %s\n", why.c_str());
        return 2;
    }
    return entry(argc, argv, files);
}

} // namespace

// Named as installed: the bundle's executable is reached through that link.
const char kUsage[] = "usage: vellumkit [FILE...]\n"
                      "       vellumkit --batch [-j N] [--json] FILE...\n"
                      "       vellumkit --version\n"
                      "Converts PostScript and EPS files to PDF beside them; with --batch\n"
                      "without a window, printing the console on standard output.\n"
                      "Put -- before a FILE whose name starts with \"-\".\n";

namespace {

// What the command line asks for.
struct Options {
    bool batch = false;
    bool worker = false; // one file of a parallel batch
    bool json = false;   // --batch prints JSON lines
    int jobs = 0;        // 0: one a processor
    std::vector<std::string> files;
};

// -j's value, from 1 to 1024; 0, with the usage on standard error, for any
// other.
int jobs_of(const std::string& option, const std::string& n) {
    char* end = nullptr;
    long v = n.empty() ? 0 : std::strtol(n.c_str(), &end, 10);
    if (!n.empty() && *end == '\0' && v >= 1 && v <= 1024) return int(v);
    std::fprintf(stderr, "vellumkit: -j takes a number of files at a time from 1 to 1024\n%s",
                 kUsage);
    // A file of that name is what was meant, most likely.
    if (struct stat st{}; option.size() > 2 && stat(option.c_str(), &st) == 0)
        std::fprintf(stderr, "vellumkit: to convert the file %s, write -- before it\n",
                     option.c_str());
    return 0;
}

// Reads the command line into options; -1 when it is whole, else the exit
// status (--help and --version answered, a mistake said).
int parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--batch") {
            o.batch = true;
        } else if (a == "--worker") {
            o.worker = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a.rfind("-j", 0) == 0) {
            std::string n = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if ((o.jobs = jobs_of(a, n)) == 0) return 2;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::fputs("vellumkit " VK_VERSION "\n", stdout);
            return 0;
        } else if (a == "--") {
            for (++i; i < argc; ++i)
                o.files.emplace_back(argv[i]);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "vellumkit: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            o.files.push_back(std::move(a));
        }
    }
    if ((o.jobs || o.worker || o.json) && !o.batch) {
        std::fprintf(stderr, "vellumkit: -j and --json go with --batch\n%s", kUsage);
        return 2;
    }
    if (o.batch && o.files.empty() && !o.worker) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) return status;

    // Documents are named by absolute paths from here on.
    if (char* cwd = getcwd(nullptr, 0)) {
        for (std::string& f : o.files)
            if (!f.empty() && f[0] != '/') f = std::string(cwd) + "/" + f;
        std::free(cwd);
    }

    if (!o.batch && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "vellumkit: there is no display to open the window on; "
                             "use --batch FILE... to convert without one.\n");
        return 2;
    }

    if (!o.batch) return run_window(argc, argv, o.files);

    vk::initial({});
    vk::install_completion_signal();
    if (o.jobs == 0) o.jobs = vk::processes::usable_cores();
    // Each file in a worker of its own, with its own temporary folder;
    // our start-up made the preferences file, so the workers need not.
    if (!o.worker && o.jobs > 1 && o.files.size() > 1)
        return vk::run_parallel_batch(vk::folders::executable_path(), o.files, o.jobs,
                                      vk::batch_console_text(), o.json);
    return vk::run_batch(o.files, o.worker, o.json);
}
