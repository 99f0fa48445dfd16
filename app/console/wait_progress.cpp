// The wait sheet's progress: its title names the file, its status line says
// where the request and the tool are, and its bar fills when a total is
// known (the files of a request, the pages of a PDF whose tool reports them).
#include "app/console/wait_progress.h"

#include "app/console/window.h"
#include "app/runner/runner.h"
#include "platform/files/files.h"

#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace vk {

namespace {

constexpr int kBarSteps = 1000; // of a request's bar; pages fill one file's share
constexpr int kTitleRoom = 340; // pixels of the title line before the sheet is laid out

std::string duration(unsigned seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

void show(const RunProgress& p) {
    QWidget* sheet = wait_sheet();
    if (!sheet) return;
    if (auto* title = sheet->findChild<QLabel*>(QStringLiteral("message"))) {
        const QString text = QString::fromStdString(progress_title(p));
        const int room = std::max(title->width(), kTitleRoom);
        title->setText(title->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
        title->setToolTip(QString::fromStdString(p.file));
    }
    if (auto* status = sheet->findChild<QLabel*>(QStringLiteral("status")))
        status->setText(QString::fromStdString(progress_status(p)));
    auto* bar = sheet->findChild<QProgressBar*>(QStringLiteral("progress"));
    if (!bar) return;
    const bool pagesKnown = p.pages > 0 && p.page > 0;
    const double filePart = pagesKnown ? double(std::min(p.page, p.pages)) / p.pages : 0.0;
    if (p.requestSize > 1 && p.requestIndex > 0) {
        bar->setRange(0, kBarSteps);
        bar->setValue(int(kBarSteps * (double(p.requestIndex - 1) + filePart) / p.requestSize));
    } else if (pagesKnown) {
        bar->setRange(0, p.pages);
        bar->setValue(std::min(p.page, p.pages));
    } else {
        bar->setRange(0, 0); // busy: nothing tells how far it is
    }
}

} // namespace

std::string progress_title(const RunProgress& p) {
    if (p.file.empty()) return "Processing, please wait…";
    std::string name = files::name_of(p.file);
    return "Converting " + (name.empty() ? p.file : name);
}

std::string progress_status(const RunProgress& p) {
    std::string s;
    auto add = [&s](const std::string& part) { s += (s.empty() ? "" : " · ") + part; };
    if (p.requestSize > 1 && p.requestIndex > 0)
        add("file " + std::to_string(p.requestIndex) + " of " + std::to_string(p.requestSize));
    if (p.page > 0)
        add("page " + std::to_string(p.page) +
            (p.pages >= p.page ? " of " + std::to_string(p.pages) : std::string()));
    add(duration(p.seconds));
    return s;
}

void install_wait_progress() {
    set_progress_listener(show);
}

} // namespace vk
