// Scratch directory and input splitting for the fuzz targets.
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fuzz {

namespace {

struct Scratch {
    std::string path;
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vqfuzzXXXXXX").string();
        // mkdtemp overwrites the six X's in tmpl's own buffer, so path can be taken from it only
        // after the call.
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

const std::string& ScratchDir() {
    // The directory is made on the first call, and later calls return the same path. Static
    // destructors run on a normal exit but not after abort.
    static Scratch scratch;
    return scratch.path;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t limit) {
    std::vector<std::string> lines;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    // An empty line counts as a part, but a final newline adds none: "a\n\nb\n" gives "a", "" and
    // "b". Once limit parts are taken, the rest of the input is dropped.
    while (p < end && lines.size() < limit) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        lines.emplace_back(p, static_cast<size_t>(stop - p));
        p = nl ? nl + 1 : end;
    }
    return lines;
}

} // namespace fuzz
