// Opened documents: every file of one open-documents request becomes a PDF
// beside itself, in the order of the request.
#include "app/menus/opendoc.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/runner/guard.h"
#include "app/state/state.h"

namespace vk {

void doOpenDoc() {
    if (numberOfJobs == 0) return;
    std::vector<std::string> jobs;
    jobs.swap(myJobs);
    numberOfJobs = 0;
    for (const std::string& path : jobs) {
        if (!may_run(path.c_str())) continue;
        if (has_extension(path.c_str(), ".eps") || has_extension(path.c_str(), ".epsf"))
            epstopdf(path.c_str(), nullptr);
        else
            do_ps2pdf(path.c_str());
    }
}

} // namespace vk
