// Conversions whose code has not landed yet. Each says so in the console
// rather than doing nothing; an operation leaves this file when it lands.
#include "app/console/output.h"
#include "app/conversions/conversions.h"

namespace vk {

namespace {
void pending(const char* what) {
    text_printf("%s is not available yet in this version of Vellumkit.\n", what);
}
} // namespace

void epstotiff(const char*, const char*) { pending("EPS to TIFF"); }
int do_eps2pnm(const std::string&, const std::string&, int, int, int) {
    pending("EPS to PNM");
    return 0;
}
void do_quirepix(const char*, const char*) { pending("PDF to PICT"); }
void do_ps2pict(const char*) { pending("PostScript to PICT"); }
void epstopict(const char*, const char*) { pending("EPS to PICT"); }
void do_ps2eps(const char*) { pending("PostScript to EPS"); }

} // namespace vk
