#pragma once
// A frame reader for the tests of the verdict's two bisection lanes: it reads through another
// reader and notes every range it reads, in order; the second reader it opens (OpenAnother, for
// the verdict's second thread) reads through the inner reader's own second reader and notes its
// ranges apart, so that a test sees which reader read what. WillRead answers what it is told
// (false: a cold file, which the verdict reads in lockstep rounds where it may). With `holdFrom`,
// this reader's reads from that many on wait (up to ten seconds) until its second reader has
// read: the lanes take the changes from a shared count, and without the wait a second thread that
// the system starts late may find none left.

#include "analysis/FrameReader.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace monodar::test {

class LaneNotingReader final : public FrameReader {
public:
    explicit LaneNotingReader(FrameReader& inner, bool inMemory = true,
                              size_t holdFrom = std::numeric_limits<size_t>::max())
        : inner_(&inner), inMemory_(inMemory), holdFrom_(holdFrom) {}

    uint64_t Frames() const override { return inner_->Frames(); }
    uint32_t SampleRate() const override { return inner_->SampleRate(); }
    bool Lossy() const override { return inner_->Lossy(); }
    size_t Read(uint64_t start, size_t count, double* left, double* right) override {
        if (reads_->size() >= holdFrom_) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (secondRead_->load() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (ownerCounts_) secondRead_->fetch_add(1);
        reads_->push_back({start, count});
        return inner_->Read(start, count, left, right);
    }
    bool WillRead(std::span<const FrameRange> ranges) override {
        inner_->WillRead(ranges);
        return inMemory_;
    }
    bool ReadsInAnyOrder() const override { return inner_->ReadsInAnyOrder(); }
    uint64_t BytesRead() const override { return inner_->BytesRead(); }
    bool WholeSixteenBit() const override { return inner_->WholeSixteenBit(); }
    bool CanOpenAnother() const override { return inner_->CanOpenAnother(); }
    // Called on the verdict's second thread; the test looks at SecondReads once the verdict has
    // returned (its thread joined).
    std::unique_ptr<FrameReader> OpenAnother(bool keep) const override {
        std::unique_ptr<FrameReader> inner = inner_->OpenAnother(keep);
        if (!inner) return nullptr;
        ++Opened;
        auto other =
            std::unique_ptr<LaneNotingReader>(new LaneNotingReader(std::move(inner), inMemory_, secondRead_));
        SecondReads = other->reads_;
        return other;
    }
    void AddCounts(const FrameReader& other) override {
        inner_->AddCounts(*static_cast<const LaneNotingReader&>(other).inner_);
    }

    const std::vector<FrameRange>& Reads() const { return *reads_; }  // this reader's, in order
    // The reads of the last second reader opened (it may be gone by now), in order.
    mutable std::shared_ptr<std::vector<FrameRange>> SecondReads;
    mutable int Opened = 0;  // second readers opened

private:
    // A second reader: it counts its reads in its first reader's `secondRead`.
    LaneNotingReader(std::unique_ptr<FrameReader> own, bool inMemory, std::shared_ptr<std::atomic<size_t>> secondRead)
        : own_(std::move(own)),
          inner_(own_.get()),
          inMemory_(inMemory),
          holdFrom_(std::numeric_limits<size_t>::max()),
          secondRead_(std::move(secondRead)),
          ownerCounts_(true) {}

    std::shared_ptr<std::vector<FrameRange>> reads_ = std::make_shared<std::vector<FrameRange>>();
    std::unique_ptr<FrameReader> own_;
    FrameReader* inner_;
    bool inMemory_;
    size_t holdFrom_;
    // The second reader's reads so far, made before it exists: the threads share it, never the
    // pointer.
    std::shared_ptr<std::atomic<size_t>> secondRead_ = std::make_shared<std::atomic<size_t>>(0);
    bool ownerCounts_ = false;  // true in a second reader
};

}  // namespace monodar::test
