// --batch -j N: the files shared among N worker processes.
#pragma once

#include <string>
#include <vector>

namespace vk {

// Converts files with up to `jobs` workers running at once. Each worker is
// this program run as `executable --batch --worker -- FILE`: a serial batch
// of one file, with its own temporary folder, exactly as `--batch FILE`
// converts it. Each file's console text is written to standard output in
// one piece and in the order of files, after `preamble` (the console's text
// of our own start-up). With json the workers print their JSON lines there
// and their console text on standard error, as the preamble goes. Returns 1
// when any file failed, else 0.
int run_parallel_batch(const std::string& executable, const std::vector<std::string>& files,
                       int jobs, const std::string& preamble, bool json = false);

} // namespace vk
