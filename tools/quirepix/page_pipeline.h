// The page pipeline of one run. Workers, each with a reader of its own, claim
// runs of pages (a page far heavier than most first) and draw each straight
// into a temporary beside its page file, band by band (one with no page left
// to claim draws bands of the pages still being drawn); flusher threads make
// each written file durable; the calling thread takes the pages strictly in
// page order and checks them. A window bounds how far drawing may run ahead
// of the ordered loop, so few files are open at once and no page waits in
// memory. Finder information of published pages is written back by threads
// of their own, and so are the page files they replaced let go, all
// finished before the pipeline is gone.
#pragma once

#include "platform/forks/forks.h"
#include "tools/quirepix/page_file.h"
#include "tools/quirepix/render.h"

#include <semaphore.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::quirepix {

// Threads that draw the pages of a document of page_count pages: one a
// usable core, within the run's memory.
unsigned worker_count(int page_count);
// The same for a document whose pages are light (PdfReader::pages_are_light).
unsigned light_worker_count(int page_count);
// The MuPDF store of each of that many readers.
std::size_t store_bytes(unsigned threads);

// A drawn page and, when it became a picture, its file written but not yet
// in place.
struct PageOutcome {
    PageResult page;
    PageFile file;
    bool file_created = false;
    std::string write_error;
    bool flushed = false; // the file's bytes are durable
    std::string flush_error;
    bool ready = false; // nothing more to do before it is taken
};

class PagePipeline {
  public:
    // first_reader has the document open already; it becomes the first
    // worker's, and must outlive the pipeline.
    PagePipeline(const std::string& path, const std::string& base, PdfReader& first_reader,
                 int page_count, int resolution, const Variant& variant);
    ~PagePipeline();
    PagePipeline(const PagePipeline&) = delete;
    PagePipeline& operator=(const PagePipeline&) = delete;

    // Writing back a page's Finder information waits on the disk for the
    // companion's bytes; it is handed to a thread of its own, which spends
    // that time asleep, so neither the ordered loop nor a worker waits for
    // it. It finishes every job handed to it before it stops, and the
    // folder is synced once after the last. Only the thread that takes the
    // pages hands jobs out, after the page files' names are on disk.
    void write_finder_info(std::string path, const vk::forks::FinderInfo& info);
    // Threads of their own close replaced, a descriptor that holds a page
    // file a published page replaced, so the files' blocks are freed
    // several at a time and off the thread that publishes; all before the
    // pipeline is gone.
    void release(int replaced);

    // The finished page page_index (0-based), waiting for it if need be.
    PageOutcome take(int page_index);

  private:
    struct FinderJob {
        std::string path; // empty: no job
        vk::forks::FinderInfo info{};
    };

    bool can_claim() const;
    int claim(int& first);
    void flush_files();
    void write_finder_infos();
    void work(PdfReader& reader);
    void draw(PdfReader& reader, bool open, const std::string& open_error, int page_index);

    const std::string path_, base_;
    const int page_count_, resolution_;
    const Variant variant_;
    int window_ = 1;
    int run_ = 1; // pages a worker claims at once
    int pages_per_open_ = 8;

    std::mutex mutex_;
    std::condition_variable claimable_;     // a page or a band may be claimed, or stop
    std::condition_variable finished_;      // a result arrived
    std::condition_variable finder_queued_; // a Finder job arrived, or stop
    std::condition_variable flush_queued_;  // a page file waits to be flushed, or stop
    int flushers_idle_ = 0;                 // flushers waiting on flush_queued_
    int next_to_claim_ = 0;                 // the first unclaimed page
    std::vector<bool> heavy_;
    std::vector<bool> claimed_;
    int next_to_write_ = 0;
    int drawing_ = 0; // runs of pages being drawn
    bool stopping_ = false;
    BandBoard board_{mutex_, claimable_};
    std::map<int, PageOutcome> results_; // finished, not yet taken
    std::deque<FinderJob> finder_jobs_;
    std::deque<int> flush_jobs_; // pages whose files wait to be flushed
    std::vector<std::thread> flushers_;

    // The files a published set replaced, let go by threads of their own.
    void release_files();
    void release_pool();
    std::mutex release_mutex_;
    std::deque<int> replaced_;      // descriptors that wait to be closed
    std::size_t releases_held_ = 0; // at most this many of them
    bool releases_done_ = false;
    // One a descriptor queued, and one a thread at the end. POSIX's: the
    // standard one's wait spins in sched_yield first (libstdc++), 82 000
    // calls a 1 000-page run over 32 waiting threads.
    sem_t releases_;
    std::thread release_pool_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> finder_writers_;
};

} // namespace vk::quirepix
