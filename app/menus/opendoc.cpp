// Opened documents: every file of one open-documents request becomes a PDF
// beside itself, in the order of the request. The files are one request: a
// cancel stops it, not only the file then running.
#include "app/menus/opendoc.h"
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/runner/guard.h"
#include "app/runner/runner.h"
#include "app/state/state.h"

namespace vk {

namespace {

// One console line naming the files that the cancel left unconverted.
void say_not_converted(const std::vector<std::string>& jobs, std::size_t from) {
    std::string names;
    for (std::size_t i = from; i < jobs.size(); ++i)
        names += (names.empty() ? "" : ", ") + jobs[i];
    const std::size_t left = jobs.size() - from;
    std::string line = "The request was cancelled; " + std::to_string(left) + " of " +
                       std::to_string(jobs.size()) +
                       (left == 1 ? " files was not converted: " : " files were not converted: ") +
                       names + ".\n";
    // A long list in one piece, whatever the formatter's limit.
    WriteCharsToConsole(line.data(), int(line.size()));
}

} // namespace

void doOpenDoc() {
    if (numberOfJobs == 0) return;
    std::vector<std::string> jobs;
    jobs.swap(myJobs);
    numberOfJobs = 0;
    begin_request(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string& path = jobs[i];
        request_file(i + 1);
        if (!may_run(path.c_str())) continue;
        if (has_extension(path.c_str(), ".eps") || has_extension(path.c_str(), ".epsf"))
            epstopdf(path.c_str(), nullptr);
        else
            do_ps2pdf(path.c_str());
        if (request_cancelled()) {
            // The file of the cancel is not converted either, unless its
            // output was in place before the cancel came.
            std::size_t from = runOutcome.cancelLate ? i + 1 : i;
            if (jobs.size() > 1 && from < jobs.size()) say_not_converted(jobs, from);
            break;
        }
    }
    end_request();
}

} // namespace vk
