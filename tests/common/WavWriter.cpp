/*
 * Assembles 16-bit PCM WAV files in memory as little-endian bytes and writes them to disk in one
 * go. WriteWav puts the samples straight after whatever WavHeader returns, so the length of that
 * header is also the offset it reports for the first sample. With no header that offset is 0. The
 * rest are raw file helpers and a temporary folder whose lifetime is that of its object.
 */
#include "WavWriter.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace monodar::test {
namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v & 0xff));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutId(std::vector<uint8_t>& b, const char* id) {
    b.insert(b.end(), id, id + 4);
}

}  // namespace

std::vector<uint8_t> WavHeader(const WavSpec& spec, uint32_t dataBytes) {
    std::vector<uint8_t> h;
    if (spec.Header == HeaderKind::None) return h;
    const uint16_t blockAlign = uint16_t(spec.Channels * 2);
    const uint32_t fmtSize = spec.Header == HeaderKind::Extended46 ? 18 : 16;
    // Room for every byte up front: growing the vector byte by byte made gcc 12 at -O3 warn of a
    // write into a region of size 0 (-Wstringop-overflow), a false alarm that -Werror turned into
    // a failed Release build.
    std::vector<uint8_t> body;
    // The largest fixed part is 45 bytes with a LIST chunk (pad byte included) and 38 without, so
    // 48 plus the payload is enough.
    body.reserve(48 + size_t(spec.ListPayload));
    PutId(body, "WAVE");
    PutId(body, "fmt ");
    Put32(body, fmtSize);
    Put16(body, 1);  // PCM
    Put16(body, spec.Channels);
    Put32(body, spec.SampleRate);
    Put32(body, spec.SampleRate * blockAlign);
    Put16(body, blockAlign);
    Put16(body, 16);
    if (fmtSize == 18) Put16(body, 0);
    if (spec.Header == HeaderKind::WithList) {
        PutId(body, "LIST");
        Put32(body, spec.ListPayload);
        PutId(body, "INFO");
        // The payload size includes the four bytes of INFO, hence the start at 4; ListPayload must
        // be at least 4. The pad byte below is not counted in the chunk's size, as RIFF requires.
        for (uint32_t i = 4; i < spec.ListPayload; ++i) body.push_back(uint8_t('a' + i % 26));
        if (spec.ListPayload & 1) body.push_back(0);
    }
    PutId(body, "data");
    Put32(body, dataBytes);
    h.reserve(8 + body.size());
    PutId(h, "RIFF");
    // The RIFF size leaves out its own eight bytes: the 44-byte form has a body of 36, so 400 data
    // bytes give 436.
    Put32(h, uint32_t(body.size() + dataBytes));
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

uint64_t WriteWav(const std::filesystem::path& path, const WavSpec& spec, uint64_t frames,
                  const FrameFn& frame) {
    // Four bytes a frame whatever spec.Channels says: the header may declare another count, but
    // two samples are written.
    const uint64_t dataBytes = frames * 4;
    std::vector<uint8_t> bytes = WavHeader(spec, uint32_t(dataBytes));
    const uint64_t start = bytes.size();
    bytes.reserve(bytes.size() + dataBytes);
    for (uint64_t f = 0; f < frames; ++f) {
        auto [l, r] = frame(f);
        // The cast keeps the two's complement bits: -2 becomes 0xfffe, stored as fe ff.
        Put16(bytes, uint16_t(l));
        Put16(bytes, uint16_t(r));
    }
    WriteBytes(path, bytes);
    return start;
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Also catches a failed open, since the stream then stays in its failed state through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteSparse(const std::filesystem::path& path, uint64_t size, const std::vector<uint8_t>& head) {
    WriteBytes(path, head);
    // Growing the file leaves a hole after `head`; a `size` below the head's length would cut the
    // head.
    std::filesystem::resize_file(path, size);
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an exception.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "monodar-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, which
    // then holds the path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may remove permissions; give them back so the folder can go.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    // The error code form does not throw on a file system error, as a destructor must not; a
    // folder that cannot be removed stays.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace monodar::test
