// --batch: files converted without a window, the console on standard output.
//
// A serial batch converts the files one after the other in this process. A
// parallel one (-j N) shares them among N worker processes, each this
// program run as `executable --batch --worker`, which takes file names from
// its standard input one at a time (NUL-terminated) and answers each with a
// record on its standard output: "<status> <length>\n" and that file's
// console text (status 0: converted, 1: failed). Every file is converted
// exactly as a serial batch converts it, each in one worker's temporary
// folder; each file's text is printed in one piece and in the order given.
//
// A batch that is stopped (SIGINT, SIGTERM, SIGHUP) stops its work: the
// running conversions' scripts and tools, which run in process groups of
// their own, are stopped as a cancel stops them, no file not yet started is
// begun, and the batch then ends by the same signal. When standard error is
// a terminal a progress line stands there while the batch runs; a summary
// line goes to standard error at the end in every case.
#pragma once

#include <string>
#include <vector>

namespace vk {

// Queues the launch documents as one open-documents request.
void queue_documents(const std::vector<std::string>& files);

// The console's text as standard output shows it (line feeds for its
// carriage returns), from byte `from` on.
std::string batch_console_text(std::size_t from = 0);

// The serial batch; with worker set, the worker's loop over the names on
// standard input instead of files. With json, standard output gets one JSON
// line a file (its run's record) and the console's text goes to standard
// error. Returns 1 when any file failed, else 0.
int run_batch(const std::vector<std::string>& files, bool worker, bool json = false);

// The parallel batch, up to `jobs` workers at once. `preamble` (the console's
// text of our own start-up) is printed first. Returns 1 when any file failed.
int run_parallel_batch(const std::string& executable, const std::vector<std::string>& files,
                       int jobs, const std::string& preamble, bool json = false);

} // namespace vk
