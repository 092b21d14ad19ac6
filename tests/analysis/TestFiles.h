#pragma once
// Small builders for analysis fixtures: files laid out word by word, so that a test can put
// chosen pairs exactly where a point's block starts.

#include "common/WavWriter.h"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace monodar::test {

// A file of `wordCount` 16-bit words, all 0, optionally opened by a WAV header.
class WordFile {
public:
    WordFile(uint64_t wordCount, HeaderKind header, uint16_t channels = 2) : words_(wordCount, 0) {
        WavSpec spec;
        spec.Header = header;
        spec.Channels = channels;
        const auto head = WavHeader(spec, uint32_t(2 * wordCount));
        headerWords_ = head.size() / 2;
        for (size_t b = 0; b + 1 < head.size(); b += 2)
            words_[b / 2] = int16_t(uint16_t(head[b] | head[b + 1] << 8));
    }
    int16_t& operator[](uint64_t n) { return words_.at(n); }
    // Puts pairs (left, right) at consecutive words from `word` on.
    void PutPairs(uint64_t word, const std::vector<std::pair<int16_t, int16_t>>& pairs) {
        for (const auto& [l, r] : pairs) {
            words_.at(word++) = l;
            words_.at(word++) = r;
        }
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b;
        b.reserve(words_.size() * 2);
        for (int16_t w : words_) {
            b.push_back(uint8_t(uint16_t(w) & 0xff));
            b.push_back(uint8_t(uint16_t(w) >> 8));
        }
        return b;
    }
    void Write(const std::filesystem::path& path) const { WriteBytes(path, Bytes()); }
    uint64_t HeaderWords() const { return headerWords_; }

private:
    uint64_t headerWords_ = 0;
    std::vector<int16_t> words_;
};

}  // namespace monodar::test
