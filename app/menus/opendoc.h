#pragma once

namespace vk {

// Converts every document of the job list (myJobs) and empties it.
void doOpenDoc();

} // namespace vk
