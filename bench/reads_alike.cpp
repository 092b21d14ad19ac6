// Whether a decoded stream's frames are the same wherever decoding began and whatever the
// decoder read before: every read below is compared, bit for bit, with the stream decoded once
// in order from frame 0 (one decoder, nothing kept, no seek). For each file:
//   seeks     a fresh decoder (nothing kept) reads 4096 frames at each of 200 places (spread
//             over the stream, at odd offsets inside codec frames), and again after decoding
//             began 1, 2 and 3 codec frames earlier (a one-frame read there, then on in order);
//   program   the reads the program makes: the window analysis' 559 point blocks, then the
//             verdict's reads, through one decoder as monodar-cli reads them, with the bisection
//             on one lane and on two (the second lane's reads through a second decoder opened
//             afresh, DecodedFrameReader::OpenAnother; two lanes asked for whatever
//             ReadsInAnyOrder says).
// Prints the reads and frames compared and the reads that differ; exit status 1 when any does.
//
// Usage: reads_alike FILE...

#include "analysis/FrameReader.h"
#include "analysis/Verdict.h"
#include "decode/DecodedSource.h"
#include "decode/Decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace monodar;

struct Reference {
    std::vector<float> Left, Right;  // frames [0, Left.size()) decoded in order
};

// Reads on from frame 0 in order until the decoder says the stream ends.
Reference DecodeInOrder(int fd) {
    decode::Decoder d = decode::Decoder::Open(fd);
    d.KeepDecoded(false);
    Reference ref;
    constexpr int64_t Piece = 1 << 16;
    std::vector<double> l(Piece), r(Piece);
    for (int64_t at = 0;; at += Piece) {
        const decode::ReadResult got = d.ReadFrames(0, at, Piece, l.data(), r.data());
        for (int64_t k = 0; k < got.Frames; ++k) {
            ref.Left.push_back(float(l[size_t(k)]));
            ref.Right.push_back(float(r[size_t(k)]));
        }
        if (got.Status != decode::ReadStatus::Ok) {
            if (got.Status != decode::ReadStatus::PastEnd)
                std::printf("  in order: status %d at %lld (%s)\n", int(got.Status),
                            (long long)(at + got.Frames), got.Message.c_str());
            break;
        }
    }
    return ref;
}

struct Tally {
    std::atomic<uint64_t> Reads{0}, Frames{0}, Differ{0};
    std::mutex Print;
    // Frames [start, start + n) against the reference; frames past its end must not come.
    void Check(const char* what, const Reference& ref, int64_t start, int64_t n, const double* l,
               const double* r) {
        ++Reads;
        Frames += uint64_t(std::max<int64_t>(n, 0));
        for (int64_t k = 0; k < n; ++k) {
            const size_t at = size_t(start + k);
            const bool same =
                at < ref.Left.size() &&
                std::bit_cast<uint64_t>(l[k]) == std::bit_cast<uint64_t>(double(ref.Left[at])) &&
                std::bit_cast<uint64_t>(r[k]) == std::bit_cast<uint64_t>(double(ref.Right[at]));
            if (!same) {
                if (Differ++ < 10) {
                    std::lock_guard<std::mutex> lock(Print);
                    std::printf("  %s: %lld frames at %lld differ from frame %lld on\n", what, (long long)n,
                                (long long)start, (long long)(start + k));
                }
                return;
            }
        }
    }
};

// The verdict's reader, each read compared as it comes; its second reader compares too.
class CheckingReader final : public FrameReader {
public:
    CheckingReader(std::unique_ptr<FrameReader> inner, const Reference& ref, Tally& tally, const char* name)
        : inner_(std::move(inner)), ref_(ref), tally_(tally), name_(name) {}
    uint64_t Frames() const override { return inner_->Frames(); }
    uint32_t SampleRate() const override { return inner_->SampleRate(); }
    bool Lossy() const override { return inner_->Lossy(); }
    size_t Read(uint64_t start, size_t count, double* left, double* right) override {
        const size_t got = inner_->Read(start, count, left, right);
        tally_.Check(name_, ref_, int64_t(start), int64_t(got), left, right);
        return got;
    }
    bool ReadsInAnyOrder() const override { return true; }  // two lanes, whatever the codec
    uint64_t BytesRead() const override { return inner_->BytesRead(); }
    bool CanOpenAnother() const override { return inner_->CanOpenAnother(); }
    std::unique_ptr<FrameReader> OpenAnother(bool keep) const override {
        ++Opened;
        return std::make_unique<CheckingReader>(inner_->OpenAnother(keep), ref_, tally_, "second lane");
    }
    void AddCounts(const FrameReader& other) override {
        inner_->AddCounts(*static_cast<const CheckingReader&>(other).inner_);
    }
    mutable std::atomic<int> Opened{0};

private:
    std::unique_ptr<FrameReader> inner_;
    const Reference& ref_;
    Tally& tally_;
    const char* name_;
};

bool CheckFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("%s: cannot open\n", path);
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    const Reference ref = DecodeInOrder(fd);
    const auto frames = int64_t(ref.Left.size());
    decode::Decoder probe = decode::Decoder::Open(fd);
    const decode::StreamInfo info = probe.Streams().at(0);
    std::printf("%s: %s in %s, %s, %d Hz, %d channels, %lld frames in order (%lld told)\n", path,
                info.Codec.c_str(), info.Format.c_str(), info.SampleFormat.c_str(), info.SampleRate,
                info.Channels, (long long)frames, (long long)info.DurationFrames);
    const int64_t codecFrame = info.CodecFrameSize > 0 ? info.CodecFrameSize : 1152;

    Tally seeks;
    std::vector<double> l(4096), r(4096);
    for (int i = 0; i < 200; ++i) {
        // Spread over the stream, each at another offset inside its codec frame.
        const int64_t at =
            std::clamp<int64_t>(int64_t((__int128(i) * (frames - 4096)) / 200) + (i * 397) % codecFrame, 0,
                                std::max<int64_t>(frames - 4096, 0));
        for (int earlier = 0; earlier <= 3; ++earlier) {
            decode::Decoder d = decode::Decoder::Open(fd);
            d.KeepDecoded(false);
            if (earlier > 0 && at - earlier * codecFrame >= 0)
                d.ReadFrames(0, at - earlier * codecFrame, 1, l.data(), r.data());
            else if (earlier > 0)
                continue;
            const decode::ReadResult got = d.ReadFrames(0, at, 4096, l.data(), r.data());
            seeks.Check(earlier == 0 ? "seek" : "seek, begun earlier", ref, at, got.Frames, l.data(),
                        r.data());
        }
    }
    std::printf("  seeks: %llu reads, %llu frames, %llu differ\n", (unsigned long long)seeks.Reads.load(),
                (unsigned long long)seeks.Frames.load(), (unsigned long long)seeks.Differ.load());

    bool ok = seeks.Differ == 0;
    for (const uint32_t lanes : {1u, 2u}) {
        Tally program;
        decode::Decoder d = decode::Decoder::Open(fd);
        // The window analysis' point blocks (50 frames each at the default), in order.
        constexpr int Points = 559;
        for (int p = 1; p <= Points; ++p) {
            const int64_t start = int64_t((__int128(p) * info.DurationFrames) / (Points + 1));
            const decode::ReadResult got = d.ReadFrames(0, start, 50, l.data(), r.data());
            program.Check("point", ref, start, got.Frames, l.data(), r.data());
        }
        CheckingReader reader(std::make_unique<DecodedFrameReader>(d, 0, uint64_t(st.st_size)), ref, program,
                              "first lane");
        VerdictOptions options;
        options.BisectionThreads = lanes;
        const VerdictResult v = AnalyseVerdict(reader, options);
        std::printf(
            "  program, %u lane(s)%s: verdict %s, %zu regions, %u probes; %llu reads, %llu frames, "
            "%llu differ\n",
            lanes, reader.Opened > 0 ? " (second decoder opened)" : "", VerdictStateName(v.Verdict),
            v.Regions.size(), v.ProbesRead, (unsigned long long)program.Reads.load(),
            (unsigned long long)program.Frames.load(), (unsigned long long)program.Differ.load());
        ok = ok && program.Differ == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        try {
            ok = CheckFile(argv[i]) && ok;
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", argv[i], e.what());
            ok = false;
        }
        std::fflush(stdout);
    }
    std::printf(ok ? "every read the same\n" : "READS DIFFER\n");
    return ok ? 0 : 1;
}
