// Vellumkit: converts PostScript, EPS and PDF documents by driving Ghostscript.
//
//   vellumkit [FILE...]          the console window; FILEs are opened documents
//   vellumkit --batch FILE...    no window: convert each FILE, print the
//                                console on standard output, exit 1 if any failed
//   vellumkit --batch -j N FILE...  the same, N files at a time (default: one
//                                a processor), each file's text kept together
//   vellumkit --version
#include "app/appleevents/appleevents.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/conversions/conversions.h"
#include "app/menus/dragdrop.h"
#include "app/menus/opendoc.h"
#include "app/runner/runner.h"
#include "app/shell/batch.h"
#include "app/shell/startup.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"
#include "platform/processes/processes.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Queues the launch documents as one open-documents request.
void queue_documents(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        if (f.size() + 1 > vk::kJobPathSize) {
            vk::text_printf("%s: the path is longer than %zu characters; it was not opened.\n",
                            f.c_str(), vk::kJobPathSize - 1);
            continue;
        }
        vk::myJobs.push_back(f);
    }
    vk::numberOfJobs = std::int32_t(vk::myJobs.size());
}

// The console's text as standard output shows it, from byte `from` on.
std::string console_text(std::size_t from = 0) {
    std::string text = vk::console::document().substr(from);
    for (char& c : text)
        if (c == '\r') c = '\n';
    return text;
}

// Batch: each document as an opened document would be, one at a time; a
// document counts as failed when its script failed or no PDF came of it.
// A worker of a parallel batch prints only what its files added: its
// start-up is the batch's, already printed.
int run_batch(const std::vector<std::string>& files, bool worker) {
    const std::size_t from = worker ? vk::console::document().size() : 0;
    bool anyFailed = false;
    for (const std::string& f : files) {
        std::string out = vk::derive_output(f, ".pdf");
        struct stat before{};
        bool had = stat(out.c_str(), &before) == 0;
        queue_documents({f});
        if (vk::numberOfJobs == 0) {
            anyFailed = true;
            continue;
        }
        vk::doOpenDoc();
        struct stat after{};
        bool made = stat(out.c_str(), &after) == 0 &&
                    (!had || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                     after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
        if (vk::last_run_failed() || !made) anyFailed = true;
    }
    std::string text = console_text(from);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return anyFailed ? 1 : 0;
}

} // namespace

// Named as installed: the bundle's executable is reached through that link.
const char kUsage[] = "usage: vellumkit [FILE...]\n"
                      "       vellumkit --batch [-j N] FILE...\n"
                      "       vellumkit --version\n"
                      "Converts PostScript and EPS files to PDF beside them; with --batch\n"
                      "without a window, printing the console on standard output.\n"
                      "Put -- before a FILE whose name starts with \"-\".\n";

int main(int argc, char** argv) {
    bool batch = false;
    bool worker = false; // one file of a parallel batch
    int jobs = 0;        // 0: one a processor
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--batch") {
            batch = true;
        } else if (a == "--worker") {
            worker = true;
        } else if (a.rfind("-j", 0) == 0) {
            std::string n = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
            char* end = nullptr;
            long v = n.empty() ? 0 : std::strtol(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || v < 1 || v > 1024) {
                std::fprintf(stderr,
                             "vellumkit: -j takes a number of files at a time from 1 to 1024\n%s",
                             kUsage);
                // A file of that name is what was meant, most likely.
                if (struct stat st {}; a.size() > 2 && stat(a.c_str(), &st) == 0)
                    std::fprintf(stderr, "vellumkit: to convert the file %s, write -- before it\n",
                                 a.c_str());
                return 2;
            }
            jobs = int(v);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::fputs("vellumkit " VK_VERSION "\n", stdout);
            return 0;
        } else if (a == "--") {
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "vellumkit: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            files.push_back(std::move(a));
        }
    }
    if ((jobs || worker) && !batch) {
        std::fprintf(stderr, "vellumkit: -j goes with --batch\n%s", kUsage);
        return 2;
    }
    if (batch && files.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Documents are named by absolute paths from here on.
    if (char* cwd = getcwd(nullptr, 0)) {
        for (std::string& f : files)
            if (!f.empty() && f[0] != '/') f = std::string(cwd) + "/" + f;
        std::free(cwd);
    }

    if (!batch && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "vellumkit: there is no display to open the window on; "
                             "use --batch FILE... to convert without one.\n");
        return 2;
    }

    std::unique_ptr<QCoreApplication> app;
    if (batch)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    if (!batch) {
        // One instance a user: a second launch hands its documents over.
        int handed = vk::hand_over_to_running_instance(files);
        if (handed >= 0) return handed;
    }

    vk::initial({batch});
    vk::install_completion_signal();

    if (batch) {
        if (jobs == 0) jobs = vk::processes::usable_cores();
        // Each file in a worker of its own, with its own temporary folder;
        // our start-up made the preferences file, so the workers need not.
        if (!worker && jobs > 1 && files.size() > 1)
            return vk::run_parallel_batch(vk::folders::executable_path(), files, jobs,
                                          console_text());
        return run_batch(files, worker);
    }

    vk::install_drag_handlers(vk::theConsole);

    if (!files.empty()) {
        // Documents named at launch are the Finder's open-documents request,
        // taken once the event loop runs and the window is up.
        QTimer::singleShot(0, [files] {
            queue_documents(files);
            vk::doOpenDoc();
        });
    }
    return app->exec();
}
