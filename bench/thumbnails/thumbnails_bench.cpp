// A card's thumbnail, from a file to its pixels, for each kind of output;
// the figure is a one-page 240 x 160 pt EPS and what our conversions make
// of it. Run by bench/thumbnails.sh, which makes the inputs:
//   thumbnails_bench FOLDER [benchmark options]
// "core_ms" is the core time of one thumbnail: this process's and its
// children's (Ghostscript), user and system.
#include "app/results/render.h"
#include "app/results/strip.h"
#include "app/state/state.h"

#include <QGuiApplication>
#include <QImage>
#ifdef VK_BENCH_POPPLER
#include <poppler-qt6.h>
#endif
#ifdef VK_BENCH_QTPDF
#include <QPdfDocument>
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/resource.h>

namespace {

// Set in main() before the benchmarks run; the drawing functions build their paths from it.
std::string folder;
namespace r = vk::results;

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so a tool's time
// appears once its process has been reaped.
double core_seconds() {
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        s += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

// Times draw() and fails the run when it draws nothing.
void measure(benchmark::State& state, const std::function<bool()>& draw) {
    const double before = core_seconds();
    for (auto _ : state)
        if (!draw()) {
            // Ends at the first failure and leaves core_ms unset, so a failed kind shows no
            // figure.
            state.SkipWithError("nothing was drawn");
            return;
        }
    // The mean over the iterations, in milliseconds: 2.5 s of core time over 100 iterations gives
    // 25.
    state.counters["core_ms"] = (core_seconds() - before) * 1000.0 / double(state.iterations());
}

void ours(benchmark::State& state, const char* name) {
    const std::string path = folder + "/" + name;
    measure(state, [&] {
        r::Drawing d = r::draw_any(path);
        benchmark::DoNotOptimize(d.image.rgb.data());
        return !d.image.empty();
    });
}

#ifdef VK_BENCH_POPPLER
void poppler(benchmark::State& state) {
    const QString path = QString::fromStdString(folder + "/figure.pdf");
    measure(state, [&] {
        // Loading is inside the timed function, as it is for the other kinds: the figure runs from
        // file to pixels.
        std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
        if (!doc) return false;
        std::unique_ptr<Poppler::Page> page = doc->page(0);
        if (!page) return false;
        const QSizeF size = page->pageSizeF();
        // Brings the longer side to kThumbnailSide pixels. For the 240 x 160 pt figure the dpi is
        // 0.3 times the side, and 240 / 72 inches at that dpi is the side again.
        const double dpi = r::kThumbnailSide * 72.0 / std::max(size.width(), size.height());
        doc->setRenderHint(Poppler::Document::Antialiasing);
        doc->setRenderHint(Poppler::Document::TextAntialiasing);
        QImage img = page->renderToImage(dpi, dpi);
        return !img.isNull();
    });
}
#endif

#ifdef VK_BENCH_QTPDF
void qtpdf(benchmark::State& state) {
    const QString path = QString::fromStdString(folder + "/figure.pdf");
    measure(state, [&] {
        QPdfDocument doc;
        if (doc.load(path) != QPdfDocument::Error::None) return false;
        const QSizeF size = doc.pagePointSize(0);
        // Pixels per point, not dpi, because render() takes the wanted size in pixels.
        const double s = r::kThumbnailSide / std::max(size.width(), size.height());
        QImage img = doc.render(0, (size * s).toSize());
        return !img.isNull();
    });
}
#endif

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: thumbnails_bench FOLDER [benchmark options]\n");
        return 2;
    }
    folder = argv[1];
    // Drops the folder from the arguments, so that "bench FOLDER --x" reads as "bench --x" to the
    // benchmark library. The folder has been copied by then.
    for (int i = 1; i + 1 < argc; ++i)
        argv[i] = argv[i + 1];
    --argc;
    vk::contentsPath = VK_BUNDLE_CONTENTS;
    // The 0 keeps a platform already set in the environment. It must come before QGuiApplication,
    // which picks its platform when constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    struct Kind {
        const char* label;
        const char* file;
    } kinds[] = {
        {"pdf/mupdf", "figure.pdf"},
        {"eps/gs", "figure.eps"},
        {"ps/gs", "figure.ps"},
        {"pict/quirepix", "figure.pict"},
        {"pict/imagemagick", "magick.pict"},
        {"tiff/qt", "figure.tiff"},
        {"ps-400-pages/gs", "long.ps"},
    };
    // One function serves all our kinds; the file name is passed along with the registration.
    // Registering has to precede the run below.
    for (const Kind& k : kinds)
        benchmark::RegisterBenchmark(k.label, ours, k.file)->Unit(benchmark::kMillisecond);
#ifdef VK_BENCH_POPPLER
    benchmark::RegisterBenchmark("pdf/poppler-qt6", poppler)->Unit(benchmark::kMillisecond);
#endif
#ifdef VK_BENCH_QTPDF
    benchmark::RegisterBenchmark("pdf/qtpdf", qtpdf)->Unit(benchmark::kMillisecond);
#endif
    // Takes the library's own options, such as a filter, out of what is left of the arguments.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
