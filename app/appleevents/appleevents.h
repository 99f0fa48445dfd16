// Requests from other programs, over the session bus.
//
// Bus name org.vellumkit.Vellumkit, object /org/vellumkit/Vellumkit, with
// org.freedesktop.Application (Activate, Open) and org.vellumkit.Vellumkit
// (the conversions, Execute, Done, Quit, PrintDocuments, ConsoleText).
// A conversion request runs to its end before its reply is sent. While a run
// is under way a conversion request is refused with the busy error; during a
// run started while the application was not in front it waits for that run
// instead, and is taken after it.
#pragma once

#include <string>
#include <vector>

namespace vk {

inline constexpr char kBusName[] = "org.vellumkit.Vellumkit";
inline constexpr char kObjectPath[] = "/org/vellumkit/Vellumkit";
inline constexpr char kInterface[] = "org.vellumkit.Vellumkit";

inline constexpr char kBusyText[] = "Vellumkit is busy with another request.";
inline constexpr char kBusyPreviousText[] = "Vellumkit is busy with a previous request.";

// Registers the object and claims the bus name. Without a session bus, or
// with the name owned by another process, says so once in the console and
// returns false; the application carries on without scripting.
bool DoAEInstallation();

// Quit during a run: the bus name goes at once (a new launch starts afresh),
// the requests held for later are answered that they were not taken, and new
// ones are refused. The running request still gets its reply when it ends.
void leave_bus();

// Another instance owns the bus name: hand it the documents (Open) or, with
// none, bring it to the front (Activate). Returns the exit status for this
// process: 0 when handed over and every document became its PDF, 1 when the
// other instance refused or a document failed (the reason on stderr); -1 when
// there is no other instance to hand over to.
int hand_over_to_running_instance(const std::vector<std::string>& files);

// "-q ..." becomes "gs -q ..."; " -@ FOLDER" at the end sets the folder.
// Exposed for the tests.
bool SetCurrDirFromParameter(std::string& text);

} // namespace vk
