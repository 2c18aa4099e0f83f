#include "brain/memory/chunking.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {

std::vector<std::string> chunk_text(std::string_view text) {
    const std::string squashed = squash_whitespace(text);
    if (squashed.empty()) return {};
    const std::u16string units = to_utf16(squashed);
    const size_t n = units.size();
    if (n <= kChunkUnits) return {squashed};
    std::vector<std::string> chunks;
    const size_t last = (n - (kChunkUnits - kChunkStride + 1)) / kChunkStride;
    for (size_t k = 0; k <= last; ++k) {
        const size_t begin = kChunkStride * k;
        const size_t end = std::min(n, begin + kChunkUnits);
        chunks.push_back(from_utf16(std::u16string_view(units).substr(begin, end - begin)));
    }
    return chunks;
}

}  // namespace velmora
