#pragma once
// A frame reader for the tests of the verdict's two bisection lanes: it reads through another
// reader and notes every range it reads, in order; the second reader it opens (OpenAnother, for
// the verdict's second thread) reads through the inner reader's own second reader and notes its
// ranges apart, so that a test sees which reader read what. WillRead answers what it is told
// (false: a cold file, which the verdict reads in lockstep rounds where it may).

#include "analysis/FrameReader.h"

#include <memory>
#include <utility>
#include <vector>

namespace monodar::test {

class LaneNotingReader final : public FrameReader {
public:
    explicit LaneNotingReader(FrameReader& inner, bool inMemory = true)
        : inner_(&inner), inMemory_(inMemory) {}

    uint64_t Frames() const override { return inner_->Frames(); }
    uint32_t SampleRate() const override { return inner_->SampleRate(); }
    bool Lossy() const override { return inner_->Lossy(); }
    size_t Read(uint64_t start, size_t count, double* left, double* right) override {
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
        auto other = std::unique_ptr<LaneNotingReader>(new LaneNotingReader(std::move(inner), inMemory_));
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
    LaneNotingReader(std::unique_ptr<FrameReader> own, bool inMemory)
        : own_(std::move(own)), inner_(own_.get()), inMemory_(inMemory) {}

    std::shared_ptr<std::vector<FrameRange>> reads_ = std::make_shared<std::vector<FrameRange>>();
    std::unique_ptr<FrameReader> own_;
    FrameReader* inner_;
    bool inMemory_;
};

}  // namespace monodar::test
