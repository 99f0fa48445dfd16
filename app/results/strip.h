// The strip of result cards beside the console text: one card a run, newest
// last, each with a thumbnail of what the run wrote drawn on a worker
// thread. Double-click opens the file with the desktop's viewer; the context
// menu shows it in its folder or copies its path.
#pragma once

#include "app/results/results.h"

class QWidget;

namespace vk {

// Made once, inside parent; starts recording the runs. Shown unless the
// setting RESULTS_STRIP is "0".
QWidget* SetUpResultsStrip(QWidget* parent);
QWidget* results_strip();
// Options ▸ Show Results: shows or hides the strip and remembers it.
void toggle_results_strip();
bool results_strip_shown();

namespace results {
// The strip's cards (for the tests and the bus).
const Cards& strip_cards();
// Draws what is queued now, on the calling thread's event loop, until every
// card has its picture or ms have passed; true when none is left (tests).
bool wait_for_pictures(int ms);
// The drawing of a file, as the worker makes it: TIFF through Qt's image
// plugins, the other kinds through render.h.
Drawing draw_any(const std::string& path, int side = kThumbnailSide);
} // namespace results

} // namespace vk
