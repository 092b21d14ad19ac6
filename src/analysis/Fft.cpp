#include "analysis/Fft.h"

#include "analysis/FftMachine.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace monodar {

// Written at build time (monodar_make_fft_wisdom).
extern const char FftWisdomMachine[];
extern const char FftWisdomText[];
extern const bool FftWisdomTuned;

namespace {

std::mutex& PlanLock() {
    static std::mutex lock;
    return lock;
}

// FFTW's wisdom is the planner's: taken under PlanLock, before the first plan.
bool TakeBuiltWisdomOnce() {
    static const bool taken = FftWisdomMachine[0] != '\0' && FftMachine() == FftWisdomMachine &&
                              fftwf_import_wisdom_from_string(FftWisdomText) != 0;
    return taken;
}

// Plans by size, made once and given back to FFTW when the program ends.
struct Plans {
    std::map<size_t, fftwf_plan> bySize;
    ~Plans() {
        for (auto& [size, plan] : bySize) fftwf_destroy_plan(plan);
        fftwf_cleanup();
    }
};

fftwf_plan PlanFor(size_t size) {
    static Plans plans;
    std::lock_guard<std::mutex> hold(PlanLock());
    TakeBuiltWisdomOnce();
    auto it = plans.bySize.find(size);
    if (it != plans.bySize.end()) return it->second;
    // fftwf_malloc gives every buffer the same alignment, so the plan runs on any object's own.
    float* in = fftwf_alloc_real(size);
    fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(size), in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
    if (plan == nullptr) throw std::runtime_error("no FFT plan for this size");
    plans.bySize.emplace(size, plan);
    return plan;
}

}  // namespace

bool UseBuiltFftWisdom() {
    std::lock_guard<std::mutex> hold(PlanLock());
    return TakeBuiltWisdomOnce();
}

const char* BuiltFftWisdom() {
    return FftWisdomText;
}

const char* BuiltFftWisdomMachine() {
    return FftWisdomMachine;
}

bool BuiltFftWisdomTuned() {
    return FftWisdomTuned;
}

RealFft::RealFft(size_t size) {
    Resize(size);
}

RealFft::~RealFft() {
    Release();
}

void RealFft::Release() {
    fftwf_free(in_);
    fftwf_free(out_);
    in_ = nullptr;
    out_ = nullptr;
}

void RealFft::Resize(size_t size) {
    if (size < 2) throw std::invalid_argument("FFT size must be at least 2");
    if (size == size_) return;
    Release();
    plan_ = PlanFor(size);
    // A real-input plan keeps its input as it was.
    in_ = fftwf_alloc_real(size);
    out_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size / 2 + 1));
    if (in_ == nullptr || out_ == nullptr) throw std::bad_alloc();
    size_ = size;
}

const std::complex<float>* RealFft::Forward() {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_, reinterpret_cast<fftwf_complex*>(out_));
    return out_;
}

}  // namespace monodar
