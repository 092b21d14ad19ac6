// Fuzzes the whole analysis of a file: the input bytes are the file. Each input is analysed with
// a count taken from its first two bytes and with 1 and 50 pairs; every run must end in a result
// or one of the analysis's own errors, never hang or crash, and agree with the plain reference
// computation of the tests.

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/Oracle.h"
#include "analysis/Text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace monodar;

namespace {

[[noreturn]] void Fail(const char* what, uint32_t count, int point) {
    std::fprintf(stderr, "disagreement: %s (count %u, point %d)\n", what, count, point);
    std::abort();
}

void Check(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t count) {
    AnalysisRecord rec;
    AnalysisOutcome out;
    test::OracleEnd got = test::OracleEnd::Done;
    try {
        AnalyseFile(path, count, rec, out);
        if (out.Result == CheckResult::Mono) got = test::OracleEnd::Mono;
        if (out.Result == CheckResult::TooBig) got = test::OracleEnd::TooBig;
    } catch (const CountTooLargeError&) {
        if (count <= MaxSamplesPerPoint) Fail("count refused", count, 0);
        return;
    } catch (const InOutError& e) {
        if (e.Code() != IoReadPastEnd) Fail("unexpected I/O error", count, e.Code());
        got = test::OracleEnd::ReadPastEnd;
    } catch (const ZeroDivideError&) {
        got = test::OracleEnd::ZeroDivide;
    }
    if (count > MaxSamplesPerPoint) Fail("count accepted", count, 0);

    const test::OracleResult want = test::OracleAnalyse(bytes, count);
    if (got != want.End) Fail("outcome", count, int(want.End));
    if (got != test::OracleEnd::Done) return;
    if (out.Peak != want.Peak || out.NormFactor != want.NormFactor) Fail("peak", count, 0);
    for (int i = 1; i <= PointCount; ++i) {
        const auto k = size_t(i);
        if (rec.PointY[k] < MinPointY || rec.PointY[k] > 254) Fail("PointY range", count, i);
        if (rec.PointY[k] != want.PointY[k]) Fail("PointY", count, i);
        if (rec.PointStereo[k] != want.Stereo[k]) Fail("PointStereo", count, i);
        if (rec.PointDescription[k] != want.Description[k]) Fail("PointDescription", count, i);
        if (i >= 4 && i <= 556 && rec.PointStereoNear[k] != want.StereoNear[k])
            Fail("PointStereoNear", count, i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An anonymous in-memory file, reached by path through /proc like any file on disk.
    static const int fd = memfd_create("monodar-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::vector<uint8_t> bytes(data, data + size);

    const uint32_t chosen = size >= 2 ? uint32_t(data[0] | data[1] << 8) % 2100 : 0;
    for (uint32_t count : {chosen, 1u, 50u}) Check(path, bytes, count);
    // The count reader on the same bytes: anything it returns is either refused or analysed.
    const std::string text(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
    const uint32_t typed = ReadCount(text);
    if (typed > MaxSamplesPerPoint) Check(path, bytes, typed);
    (void)FactorText(size ? 32767.0 / double(data[0] + 1) : 0.0);
    return 0;
}
