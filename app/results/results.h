// The results of the runs: one record a run since start, for the strip of
// cards in the console window, the bus's Results() and --batch --json.
//
// The runner tells each run's closing facts to one observer; record() turns
// them into a record (the user's file rather than a temporary of ours, the
// tool's first error line or the closing lines' reason), and later
// set_measure() adds the output's size and pages. The
// records are bounded, and so are the cards the strip shows, whose
// thumbnails are the memory that counts. Plain C++: the window draws the
// cards, the bus and the batch print the records.
#pragma once

#include "app/results/render.h"
#include "app/runner/runner.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace vk::results {

inline constexpr std::size_t kCardsKept = 200;     // the strip: the last 200 runs
inline constexpr std::size_t kRecordsKept = 10000; // Results(): about 3 MB at most

using Verdict = RunFacts::Verdict;

// The output's size as a measure or a thumbnail found it.
struct Measure {
    bool known = false;           // measured (whether or not it could be drawn)
    double width = 0, height = 0; // points, of the first page; 0 when unknown
    int pages = 0;                // 0 when unknown
};

struct Record {
    std::uint64_t serial = 0; // 1 for the first run of the process
    std::string input;        // what the user gave, not our temporary
    std::string output;       // "" when the run names none
    std::string command;      // a typed command line, when the run is one
    Verdict verdict = Verdict::done;
    std::string error; // the tool's first error line, "" when there was none
    double seconds = 0;
    bool existedBefore = false;
    bool olderKept = false; // not done, and the file there is the older one
    Measure measure;
};

// One card of the strip: what a run's record shows, and its picture.
struct Card {
    std::uint64_t serial = 0;
    std::string name;    // the output's file name (or the input's, the command's)
    std::string path;    // the file shown, "" when none
    std::string size;    // "240 × 160 pt, 1 page", "" while unknown
    std::string verdict; // "Done", "Failed: ...", "Cancelled"
    bool failed = false, cancelled = false;
    bool older = false;   // the picture is of the older file that was kept
    bool pending = false; // its picture is still being drawn
    Drawing drawing;      // the thumbnail, or why there is none
};

// The (first) file a gs.script call reads, "" when it names none (a typed
// command).
std::string input_of(const std::string& call);
// The verdict's word in the bus entries and the JSON lines.
const char* verdict_name(Verdict v);
// "240 × 160 pt, 1 page"; "" when nothing is known.
std::string size_text(const Measure& m);

// Turns a run's facts into the record (not yet kept). A typed command, or a
// run whose output is a temporary of ours (the first half of a two-run
// conversion), carries its input to the next run that reads a temporary.
Record make_record(const RunFacts& facts);

// Keeps a record (the oldest goes past kRecordsKept) and tells the listener;
// returns its serial, 0 when the run was one half of a conversion whose
// other half is the record. set_observer registers record() with the runner.
std::uint64_t record(const RunFacts& facts);
void start_recording();
void set_listener(std::function<void(const Record&)> listener);
const std::deque<Record>& records();
// The record of a serial, or null when it is gone or was never kept.
Record* find(std::uint64_t serial);
void set_measure(std::uint64_t serial, const Measure& m);
// Records whose measure is still to come.
std::size_t unmeasured();
void forget_all(); // for tests

// The file a card of the record shows: the output after a success, the older
// file after a failure that kept one; "" when there is none to show.
std::string shown_file(const Record& r);
// A card for the record, its picture still to come when path is set.
Card make_card(const Record& r);

// The strip's cards, newest last, at most kCardsKept.
class Cards {
  public:
    Card& add(Card card); // drops the oldest past the bound
    Card* find(std::uint64_t serial);
    const std::deque<Card>& all() const { return cards_; }
    std::size_t size() const { return cards_.size(); }

  private:
    std::deque<Card> cards_;
};

// The size a script is told: the output's, so none after a failure (the
// card still shows the older file's).
Measure reported_measure(const Record& r);
// One JSON object (no line end) for a record, keys as the bus entry's.
std::string json_line(const Record& r);

} // namespace vk::results
