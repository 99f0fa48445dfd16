// Bytes opened by MuPDF go through quirepix's page loop: each page drawn,
// dithered and recorded as a picture, at a small resolution so that a run
// stays quick. Whatever the bytes, a page is a well-formed picture or a
// failure with one line of explanation, and the reader never crashes.
//   quirepix_pages_fuzz -max_len=65536 fuzz/quirepix_pages/seeds
#include "tools/quirepix/render.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// One file for the whole run, rewritten for every input: MuPDF opens paths.
const std::string& input_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/quirepix-fuzz-XXXXXX";
        const int fd = ::mkstemp(p.data());
        if (fd < 0) std::abort();
        ::close(fd);
        return p;
    }();
    return path;
}

// The bytes as a page file takes them: in order, then the size word.
class MemorySink : public vk::quirepix::PictSink {
  public:
    std::vector<std::uint8_t> bytes;
    bool write(const std::uint8_t* data, std::size_t size, std::string*) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool put_size_word(std::uint16_t word, std::string*) override {
        if (bytes.size() < 2) std::abort();
        bytes[0] = std::uint8_t(word >> 8);
        bytes[1] = std::uint8_t(word);
        return true;
    }
};

std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vk::quirepix;
    const std::string& path = input_path();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    } else {
        std::abort();
    }
    PdfReader reader(path, 8u << 20);
    std::string error;
    if (!reader.is_open(&error)) {
        if (error.empty()) std::abort(); // a refusal always says why
        return 0;
    }
    // The first pages only; a small resolution keeps a hostile media box cheap.
    const int pages = std::min(reader.page_count(), 4);
    const Variant variants[] = {{}, {true, true}};
    for (int i = 0; i < pages; ++i) {
        const Variant& variant = variants[i % 2];
        if (i == 2) reader.reopen(); // as a worker does between runs of pages
        // Pages 3 and 4 go out band by band, as into a page file.
        MemorySink sink;
        PageResult page = reader.render_page(i, 9, variant, i / 2 % 2 ? &sink : nullptr);
        switch (page.kind) {
        case PageResult::Kind::picture: {
            const std::vector<std::uint8_t>& p = i / 2 % 2 ? sink.bytes : page.picture;
            // Size word (low 16 bits of the size), frame, ..., end opcode on a word.
            if (p.size() < 12 || p.size() % 2 || be16(p, 0) != std::uint16_t(p.size()) ||
                be16(p, p.size() - 2) != 0x00FF)
                std::abort();
            if (!page.message.empty()) std::abort();
            break;
        }
        case PageResult::Kind::empty_frame:
            if (!variant.refuse_empty_frame) std::abort();
            break;
        case PageResult::Kind::refused:
        case PageResult::Kind::failed:
        case PageResult::Kind::damaged:
            if (page.message.empty() || page.message.find('\n') != std::string::npos) std::abort();
            break;
        }
    }
    reader.content_sizes();
    return 0;
}
