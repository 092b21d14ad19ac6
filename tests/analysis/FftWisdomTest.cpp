// The FFTW wisdom built into the program: made for this machine and covering every FFT size the
// verdict plans. Estimated wisdom gives exactly the plans FFTW_ESTIMATE makes without it, so the
// verdict's figures are the same with it as without; tuned wisdom is the kept file's, plan for
// plan, and its plans compute the transform.

#include "analysis/Fft.h"
#include "analysis/FftMachine.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

using namespace monodar;

namespace {

// The tiles' slices (64 to 1024 samples) and the stretch test's frames (2048).
const std::vector<int> VerdictSizes = {64, 128, 256, 512, 1024, 2048};

// A plan's text (fftwf_sprint_plan) and its transform of a fixed random input, as bytes.
struct PlanResult {
    std::string Text;
    std::vector<unsigned char> Bytes;
};

PlanResult RunPlan(int n, unsigned flags) {
    float* in = fftwf_alloc_real(size_t(n));
    fftwf_complex* out = fftwf_alloc_complex(size_t(n / 2 + 1));
    PlanResult result;
    // Planning with FFTW_ESTIMATE leaves the arrays as they are; filled after, to be sure.
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, flags);
    if (plan != nullptr) {
        std::mt19937 rng{static_cast<unsigned>(n)};
        std::normal_distribution<float> gauss;
        for (int i = 0; i < n; ++i) in[i] = gauss(rng);
        fftwf_execute(plan);
        char* text = fftwf_sprint_plan(plan);
        result.Text = text;
        std::free(text);
        const auto* bytes = reinterpret_cast<const unsigned char*>(out);
        result.Bytes.assign(bytes, bytes + sizeof(fftwf_complex) * size_t(n / 2 + 1));
        fftwf_destroy_plan(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    return result;
}

// True when this machine is the one the wisdom was made on; the tests below skip otherwise
// (the program then plans as FFTW_ESTIMATE does, with nothing to check).
bool WisdomIsForThisMachine() {
    return std::string(BuiltFftWisdomMachine()) == FftMachine() && !FftMachine().empty();
}

TEST(FftWisdom, IsTakenOnTheMachineItWasMadeFor) {
#if defined(__x86_64__)
    // Built and tested here: the build recorded this very machine.
    ASSERT_FALSE(FftMachine().empty());
    EXPECT_NE(std::string(BuiltFftWisdom()).find("fftwf_wisdom"), std::string::npos) << BuiltFftWisdom();
#endif
    if (!WisdomIsForThisMachine()) GTEST_SKIP() << "wisdom made on \"" << BuiltFftWisdomMachine() << "\"";
    EXPECT_TRUE(UseBuiltFftWisdom());
}

TEST(FftWisdom, CoversEverySizeTheVerdictPlans) {
    if (!WisdomIsForThisMachine()) GTEST_SKIP() << "wisdom made on \"" << BuiltFftWisdomMachine() << "\"";
    ASSERT_TRUE(UseBuiltFftWisdom());
    // FFTW_WISDOM_ONLY makes no plan that the wisdom does not hold.
    for (const int n : VerdictSizes)
        EXPECT_FALSE(RunPlan(n, FFTW_ESTIMATE | FFTW_WISDOM_ONLY).Text.empty()) << n << " samples";
    // The check itself: a size the verdict never plans is not in it.
    EXPECT_TRUE(RunPlan(4096, FFTW_ESTIMATE | FFTW_WISDOM_ONLY).Text.empty());
}

TEST(FftWisdom, GivesThePlansTheEstimateMakes) {
    if (!WisdomIsForThisMachine()) GTEST_SKIP() << "wisdom made on \"" << BuiltFftWisdomMachine() << "\"";
    if (BuiltFftWisdomTuned()) GTEST_SKIP() << "tuned wisdom: its own plans";
    ASSERT_TRUE(UseBuiltFftWisdom());
    std::vector<PlanResult> fromWisdom;
    for (const int n : VerdictSizes) fromWisdom.push_back(RunPlan(n, FFTW_ESTIMATE | FFTW_WISDOM_ONLY));
    // Each size planned afresh, with nothing remembered, as a process without the wisdom does.
    for (size_t k = 0; k < VerdictSizes.size(); ++k) {
        SCOPED_TRACE(std::to_string(VerdictSizes[k]) + " samples");
        fftwf_forget_wisdom();
        const PlanResult estimated = RunPlan(VerdictSizes[k], FFTW_ESTIMATE);
        ASSERT_FALSE(fromWisdom[k].Text.empty());
        EXPECT_EQ(fromWisdom[k].Text, estimated.Text);
        EXPECT_TRUE(fromWisdom[k].Bytes == estimated.Bytes);
    }
    // Back as the process had it, for whatever runs after.
    fftwf_forget_wisdom();
    EXPECT_NE(fftwf_import_wisdom_from_string(BuiltFftWisdom()), 0);
}

// Tuned plans: exactly the kept file's (every build for this kind of machine plans alike), and
// each size's transform within float rounding of a DFT taken in long doubles.
TEST(FftWisdom, TunedPlansAreTheKeptOnesAndTransform) {
    if (!WisdomIsForThisMachine() || !BuiltFftWisdomTuned()) GTEST_SKIP() << "no tuned wisdom for this machine";
    std::ifstream kept(MONODAR_FFT_WISDOM_FILE, std::ios::binary);
    ASSERT_TRUE(kept) << MONODAR_FFT_WISDOM_FILE;
    std::string machine;
    std::getline(kept, machine);
    std::ostringstream rest;
    rest << kept.rdbuf();
    EXPECT_EQ(machine, FftMachine());
    EXPECT_EQ(rest.str(), BuiltFftWisdom());
    ASSERT_TRUE(UseBuiltFftWisdom());
    for (const int n : VerdictSizes) {
        SCOPED_TRACE(std::to_string(n) + " samples");
        const PlanResult planned = RunPlan(n, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
        ASSERT_FALSE(planned.Text.empty());
        std::mt19937 rng{static_cast<unsigned>(n)};
        std::normal_distribution<float> gauss;
        std::vector<float> x(static_cast<size_t>(n));
        for (float& v : x) v = gauss(rng);
        std::vector<float> got(size_t(n / 2 + 1) * 2);
        std::memcpy(got.data(), planned.Bytes.data(), planned.Bytes.size());
        std::vector<long double> cosine(static_cast<size_t>(n)), sine(static_cast<size_t>(n));
        for (int m = 0; m < n; ++m) {
            const long double phase = -2.0L * 3.14159265358979323846L * m / n;
            cosine[size_t(m)] = std::cos(phase);
            sine[size_t(m)] = std::sin(phase);
        }
        double worst = 0;
        for (int k = 0; k <= n / 2; ++k) {
            long double re = 0, im = 0;
            for (int i = 0; i < n; ++i) {
                const size_t m = size_t(int64_t(k) * i % n);
                re += x[size_t(i)] * cosine[m];
                im += x[size_t(i)] * sine[m];
            }
            worst = std::max({worst, double(std::fabs(re - got[size_t(2 * k)])),
                              double(std::fabs(im - got[size_t(2 * k + 1)]))});
        }
        // Unit-variance input: each bin about sqrt(n), float rounding a few 1e-7 of that per stage.
        EXPECT_LT(worst, 1e-4 * std::sqrt(double(n))) << planned.Text;
    }
}

}  // namespace
