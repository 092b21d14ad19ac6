#include "analysis/OggLinks.h"

#include <cstring>

namespace monodar {
namespace {

constexpr size_t PageHeaderBytes = 27;  // "OggS" to the segment count
constexpr uint8_t BeginsStream = 0x02;  // header type flag of a stream's first page

}  // namespace

uint64_t CountOggLinks(const InputFile& file) {
    uint64_t links = 0;
    bool inHeaders = false;  // the pages so far, since the last other page, all began streams
    uint8_t page[PageHeaderBytes + 255];
    for (uint64_t at = 0; at + PageHeaderBytes <= file.Size();) {
        const size_t got = file.ReadUpTo(at, page, sizeof page);
        if (got < PageHeaderBytes || std::memcmp(page, "OggS", 4) != 0) break;
        const size_t segments = page[26];
        if (got < PageHeaderBytes + segments) break;
        uint64_t body = 0;
        for (size_t k = 0; k < segments; ++k) body += page[PageHeaderBytes + k];
        const bool begins = (page[5] & BeginsStream) != 0;
        if (begins && !inHeaders) ++links;
        inHeaders = begins;
        at += PageHeaderBytes + segments + body;
    }
    return links;
}

}  // namespace monodar
