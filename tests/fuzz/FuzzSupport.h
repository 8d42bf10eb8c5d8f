// Helpers the fuzz targets share: a scratch directory for the readers that
// take their bytes from files, and views of the input as texts and lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/text/StrPtr.h"

namespace fuzz {

// A directory of this process's own, removed when the process ends.
const std::string& ScratchDir();

// Writes the bytes to the file (replacing it) and answers whether it worked.
bool WriteFile(const std::string& path, const std::string& bytes);

inline StrPtr Ref(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}

// The input split at each '\n' (the newline dropped), at most limit parts.
std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t limit = 64);

} // namespace fuzz
