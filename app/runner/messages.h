// What the tools' messages say, read the way a user would: the first line
// that gives the cause of a failure, and the page a tool says it is on.
#pragma once

#include <string>
#include <string_view>

namespace vk {

// The tool's own first error line in text (line feeds or carriage returns
// as line ends), without its line end; "" when no line reads as an error.
// Error lines are Ghostscript's "Error: /undefined in shwo", lines that
// begin "Unable to" (quirepix, Ghostscript's devices), the messages that a
// tool or the script prefixes with its name ("quirepix: ...", "convert-im6.q16:
// ...", "gs.script: ..."), and pdftops' "Syntax Error: ...". Ghostscript's
// closing "Unrecoverable error" line counts only when nothing better is there.
std::string first_error_line(std::string_view text);

// The last page number that text reports, 0 when none: Ghostscript's
// "Page N", quirepix's "Processing page N" and the script's page hook's
// "%%[Page: N]%%", each on a line of its own.
int last_reported_page(std::string_view text);

// A line of the script's page hook, which the console leaves out (the line
// without its line end).
bool is_page_hook_line(std::string_view line);

// The same two, for text that arrives in pieces (a worksheet as it grows):
// a line cut between two pieces is read whole.
class MessageScanner {
  public:
    void feed(std::string_view piece);
    void finish(); // the last line, when it has no line end
    std::string first_error() const;
    int last_page() const { return lastPage_; }

  private:
    void line(std::string_view l);
    std::string partial_;
    std::string firstError_;
    std::string fallbackError_; // a weaker line, used when no better one comes
    int fallbackGrade_ = 0;
    int lastPage_ = 0;
};

// The number of pages of the PDF file at path, read cheaply from its page
// tree's root (its largest "/Count" beside "/Type /Pages"); 0 when the file
// is no PDF, keeps its page tree in compressed object streams, or is too
// large to scan in a moment.
int pdf_page_count(const std::string& path);

} // namespace vk
