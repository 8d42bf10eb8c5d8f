// AppleSingle / AppleDouble streams from a depot server written to a file of
// the Apple kinds (a data file and its "%" header file): a stream written
// whole either replaces the pair or is refused and leaves the old pair as it
// was; a stream the writer took, cut short anywhere, is always refused and
// leaves the old pair; and no other file is left beside the pair (no
// partial file, no temporary or spill file).
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "tests/fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string oldData = "old data";
// An AppleDouble header with one resource fork entry, "old rsrc".
const std::string oldHeader = std::string("\0\x05\x16\x07\0\x02\0\0", 8) + std::string(16, '\0') +
                              std::string("\0\x01\0\0\0\x02\0\0\0\x26\0\0\0\x08", 14) + "old rsrc";

const std::string& Dir() {
    static const std::string dir = [] {
        const std::string d = fuzz::ScratchDir() + "/apple";
        fs::create_directories(d);
        // Temporary and spill files go beside the pair, where they are seen.
        setenv("TEMP", d.c_str(), 1);
        return d;
    }();
    return dir;
}

std::map<std::string, std::string> Contents() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Dir())) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

void PlantOldPair() {
    for (const auto& entry : fs::directory_iterator(Dir()))
        fs::remove_all(entry.path());
    if (!fuzz::WriteFile(Dir() + "/x", oldData) || !fuzz::WriteFile(Dir() + "/%x", oldHeader))
        std::abort();
}

bool OldPairOnly() {
    const std::map<std::string, std::string> want = {{"x", oldData}, {"%x", oldHeader}};
    return Contents() == want;
}

// Writes the stream in chunks of the given size; true when the close
// reported no failure.
bool Write(const std::string& stream, size_t chunk) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Apple);
    const std::string path = Dir() + "/x";
    f->SetPath(StrPtr(path.c_str()));
    f->perms = 1;
    Error e;
    f->Open(1, &e);
    for (size_t i = 0; i < stream.size() && !e.Test(); i += chunk)
        f->Write(stream.data() + i, static_cast<int>(std::min(chunk, stream.size() - i)), &e);
    f->Close(&e);
    return !e.Test();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536)
        return 0;
    // The first byte picks the chunk size of the writes and the second where
    // a taken stream is cut.
    const size_t chunk = 1 + data[0] % 64;
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    PlantOldPair();
    if (!Write(stream, chunk)) {
        if (!OldPairOnly())
            std::abort();
        return 0;
    }
    const std::map<std::string, std::string> written = Contents();
    if (written.size() > 2 || !written.count("x"))
        std::abort();
    if (stream.empty())
        return 0;
    for (size_t keep : {stream.size() - 1, data[1] * stream.size() / 256}) {
        PlantOldPair();
        if (Write(stream.substr(0, keep), chunk) || !OldPairOnly())
            std::abort();
    }
    return 0;
}
