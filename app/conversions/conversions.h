// One operation per conversion. Each builds one script call and runs it with
// the run protocol (app/runner/runner.h). None returns a result the callers
// use; every report goes to the console.
//
// A null path means "use in_file" (and, for the output, derive it from the
// input: the path cut at its last '.', then the new extension).
#pragma once

#include <string>

namespace vk {

// PostScript and EPS to PDF.
void do_ps2pdf(const char* input);
void do_ps2pdf2(const char* input, const char* output);
void do_ps2pdf1(const char* input, const char* output);
int epstopdf(const char* input, const char* output);

// Raster outputs.
void epstotiff(const char* input, const char* output);

// PDF and PostScript rewrites (input null: keep in_file; output: out_file).
void do_pdf2ps(const char* input);
void do_pdftops(const char* input);
void do_pdf2pdf();
void do_eps2eps();
void do_ps2ascii(const char* input);
void do_pdfmerge();
void do_pdf2dsc(const char* input, const char* output);

// PICT outputs.
void do_quirepix(const char* input, const char* output);
void do_ps2pict(const char* input);
void epstopict(const char* input, const char* output);

// PostScript to EPS.
void do_ps2eps(const char* input);

// The input path cut at its last '.' (nothing cut without one), then ext.
std::string derive_output(const std::string& input, const char* ext);

} // namespace vk
