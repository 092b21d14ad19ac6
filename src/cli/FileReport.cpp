#include "cli/FileReport.h"

#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/PcmWavFrameReader.h"
#include "analysis/RecordingKind.h"
#include "analysis/Text.h"
#include "analysis/WavLength.h"
#include "analysis/WorkThreads.h"
#include "decode/Decoder.h"
#include "decode/Recording.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace monodar::cli {

namespace {

// Fills the peak and factor fields from how far the steps got.
void TakeOutcome(FileReport& report, const AnalysisOutcome& outcome) {
    report.PeakReached = outcome.PeakScanned;
    report.Peak = outcome.Peak;
    if (outcome.PeakScanned && outcome.Peak > 0) {
        report.FactorReached = true;
        report.NormFactor = outcome.NormFactor;
        report.NormFactorText = FactorText(outcome.NormFactor);
    }
}

void SetResult(FileReport& report, CheckResult result) {
    switch (result) {
        case CheckResult::TooBig:
            report.Result = ReportResult::TooBig;
            break;
        case CheckResult::Mono:
            report.Result = ReportResult::Mono;
            break;
        case CheckResult::Ready:
            report.Result = ReportResult::Analysed;
            report.Record.AnalysisDone = true;
            break;
    }
}

// A recording on the raw path whose verdict reads its points' blocks one by one: its frame
// reader opened before the channel analysis, the verdict made while the analysis runs on a
// thread of its own, its points on threads of their own (Threads), and what it gave or threw,
// for RunVerdict to take where the analysis lets the verdict run.
struct SideBySide {
    std::unique_ptr<FrameReader> Reader;
    std::exception_ptr ReaderError;  // what opening the reader threw, for the verdict to meet
    std::optional<WorkThreads> Threads;
    bool Judged = false;
    std::optional<VerdictResult> Verdict;
    std::exception_ptr VerdictError;
};

// Side by side where the raw path's verdict reads its points of two channels and the machine
// has a second processor (and the verdict may use it); a short recording's verdict measures its
// points in one pass, over before a thread would have started, and a one-channel file gets no
// verdict.
void PlanSideBySide(SideBySide& plan, Recording& recording, size_t stream, const VerdictOptions& options) {
    if (recording.Decoded() || options.Threads < 2) return;
    try {
        plan.Reader = recording.OpenFrameReader(stream);
    } catch (...) {
        plan.ReaderError = std::current_exception();
        return;
    }
    const auto* pcm = dynamic_cast<const PcmWavFrameReader*>(plan.Reader.get());
    if (pcm != nullptr && pcm->Channels() > 1 &&
        VerdictReadsPointBlocks(pcm->Frames(), pcm->SampleRate(), options) && WorkThreads::Processors() > 1)
        plan.Threads.emplace(std::min(options.Threads, WorkThreads::Processors()));
}

// The channel analysis (`analyse`) on a thread of its own while this one makes the verdict: the
// disk serves the blocks of both side by side, and the analysis' reads cost the verdict no time.
// The analysis' exception comes out here as from the call itself. When the system gives no
// thread, the analysis alone runs here, and the verdict after it as without a plan.
void AnalyseBeside(SideBySide& plan, const VerdictOptions& options, const std::function<void()>& analyse) {
    std::exception_ptr failed;
    std::thread analysis;
    try {
        analysis = std::thread([&] {
            try {
                analyse();
            } catch (...) {
                failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        analyse();
        return;
    }
    try {
        plan.Verdict = AnalyseVerdict(*plan.Reader, options, *plan.Threads);
    } catch (...) {
        plan.VerdictError = std::current_exception();
    }
    plan.Judged = true;
    analysis.join();
    if (failed) std::rethrow_exception(failed);
}

// The verdict of an analysed report from the stream's frame reader (none for a file with no
// audio header). A failure of the verdict alone leaves the channel analysis' result standing.
void RunVerdict(FileReport& report, Recording& recording, size_t stream, const VerdictOptions& options,
                SideBySide& plan) {
    if (report.Result != ReportResult::Analysed) return;
    try {
        if (plan.ReaderError) std::rethrow_exception(plan.ReaderError);
        if (plan.Judged) {
            if (plan.VerdictError) std::rethrow_exception(plan.VerdictError);
            report.Verdict = std::move(plan.Verdict);
            return;
        }
        const std::unique_ptr<FrameReader> reader =
            plan.Reader ? std::move(plan.Reader) : recording.OpenFrameReader(stream);
        if (reader)
            report.Verdict = plan.Threads ? AnalyseVerdict(*reader, options, *plan.Threads)
                                          : AnalyseVerdict(*reader, options);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        report.VerdictError = e.what();
    }
}

// Runs the channel analysis of `source` into `report`. Digital silence stops the channel
// analysis at its factor (a peak of 0 has none: the silent-scan error), yet the file is judged
// all the same: when the verdict finds it silent, that is the report's answer, analysed with
// peak 0 and no points, not an error. Any other verdict leaves the error standing. A long
// recording on the raw path has its analysis and verdict on two threads (SideBySide): the same
// report.
void AnalyseAndJudge(FileReport& report, BlockSource& source, uint32_t samplesPerPoint,
                     AnalysisOutcome& outcome, Recording& recording, size_t stream,
                     const VerdictOptions& verdict) {
    SideBySide plan;
    PlanSideBySide(plan, recording, stream, verdict);
    std::exception_ptr silence;
    try {
        if (plan.Threads) {
            AnalyseBeside(plan, verdict,
                          [&] { RunAnalysis(source, samplesPerPoint, report.Record, outcome); });
        } else {
            RunAnalysis(source, samplesPerPoint, report.Record, outcome);
        }
        SetResult(report, outcome.Result);
    } catch (const ZeroDivideError&) {
        if (!outcome.PeakScanned || outcome.Peak != 0) throw;
        silence = std::current_exception();
        report.Result = ReportResult::Analysed;  // for RunVerdict; Record.AnalysisDone stays false
    }
    RunVerdict(report, recording, stream, verdict, plan);
    if (silence && !(report.Verdict && report.Verdict->Verdict == VerdictState::Silent)) {
        report.Verdict.reset();
        report.VerdictError.clear();
        std::rethrow_exception(silence);
    }
}

// One report per audio stream of a file the decoder reads.
std::vector<FileReport> AnalyseDecoded(const std::string& path, Recording& recording,
                                       uint32_t samplesPerPoint, StreamChoice stream,
                                       const VerdictOptions& verdict) {
    FileReport base;
    base.File = path;
    base.SamplesPerPoint = samplesPerPoint;
    base.Header = recording.Header().Name;
    const size_t streams = recording.StreamCount();
    if (stream && *stream >= streams) {
        DescribeError(base, ErrorKind::NoSuchStream,
                      "the file has " + std::to_string(streams) + " audio stream(s); --stream " +
                          std::to_string(*stream) + " names none");
        return {base};
    }
    std::vector<FileReport> reports;
    for (size_t s = 0; s < streams; ++s) {
        if (stream && s != *stream) continue;
        const decode::StreamInfo& info = *recording.StreamInfoOf(s);
        FileReport report = base;
        report.Stream = int(s);
        report.StreamCount = int(streams);
        report.Channels = info.Channels;
        report.Language = info.Language;
        if (info.DurationFrames > 0 && info.SampleRate > 0)
            report.LengthMs = LengthMsFromFrames(info.DurationFrames, info.SampleRate);
        AnalysisOutcome outcome;
        const std::unique_ptr<BlockSource> source = recording.OpenBlockSource(s);
        try {
            CheckSamplesPerPoint(samplesPerPoint);
            AnalyseAndJudge(report, *source, samplesPerPoint, outcome, recording, s, verdict);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const decode::DecodeError& e) {
            DescribeError(report, ErrorKind::Undecodable, e.what());
        } catch (const std::exception& e) {
            DescribeError(report, e);
        }
        // A silent stream's analysis measured no points: none to count as unread.
        const bool silent = report.Result == ReportResult::Analysed && !report.Record.AnalysisDone;
        if (outcome.Result == CheckResult::Ready && !silent)
            report.PointsRead = source->PointsRead().value_or(0);
        TakeOutcome(report, outcome);
        reports.push_back(std::move(report));
    }
    return reports;
}

}  // namespace

std::vector<FileReport> AnalyseInput(const std::string& path, uint32_t samplesPerPoint, StreamChoice stream,
                                     const VerdictOptions& verdict, const AfterAnalysis& then) {
    FileReport report;
    report.File = path;
    report.SamplesPerPoint = samplesPerPoint;
    // The outcome fills in as the steps go, so a failure late in the run still reports the peak
    // and factor it reached.
    AnalysisOutcome outcome;
    // Opened once: the check that it is a regular file, the header, the analysis and the length
    // all see the same file, so a path swapped for a FIFO meanwhile cannot block, and the length
    // needs no second descriptor (a file that could be analysed always gets it; one that could
    // not be opened is an error).
    InputFile file;
    try {
        file = InputFile::Open(path);
        std::optional<Recording> recording;
        try {
            recording.emplace(OpenRecording(file));
        } catch (const UndecodableRecording& e) {
            DescribeError(report, ErrorKind::Undecodable, e.what());
            report.Header = e.Header.Name;
            std::vector<FileReport> reports{std::move(report)};
            if (then) then(file, reports);
            return reports;
        }
        if (recording->Decoded()) {
            std::vector<FileReport> reports =
                AnalyseDecoded(path, *recording, samplesPerPoint, stream, verdict);
            if (then) then(file, reports);
            return reports;
        }
        if (recording->Header().Family == HeaderFamily::None) report.Header = "none";
        // The raw words are one stream, stream 0, as a decoded WAV's one stream is.
        if (stream && *stream > 0) {
            DescribeError(
                report, ErrorKind::NoSuchStream,
                "the file has 1 audio stream(s); --stream " + std::to_string(*stream) + " names none");
            std::vector<FileReport> reports{std::move(report)};
            if (then) then(file, reports);
            return reports;
        }
        CheckSamplesPerPoint(samplesPerPoint);
        const std::unique_ptr<BlockSource> source = recording->OpenBlockSource(0);
        AnalyseAndJudge(report, *source, samplesPerPoint, outcome, *recording, 0, verdict);
    } catch (const std::bad_alloc&) {
        throw;  // not the file's fault: the run cannot go on
    } catch (const std::exception& e) {
        DescribeError(report, e);
    }
    TakeOutcome(report, outcome);
    // From the header: monodar-cli reads a 16-bit PCM WAV with no audio library at all.
    if (file.IsOpen()) report.LengthMs = RawWavLengthMs(file);
    // The length of the frames the verdict judged, where the header gives another: a data size of
    // 0 (a recording never finished) is no audio to the player, but all the data to the verdict
    // and the mono copy, which read it to the file's end (DataChunkBytes).
    if (report.Verdict) {
        try {
            const PcmWavFrameReader judged(file);  // the reader the verdict had, its header read again
            report.LengthMs = LengthMsFromFrames(int64_t(judged.Frames()), int(judged.SampleRate()));
        } catch (const std::exception&) {
            // The verdict read it a moment ago; should its header fail now, the player's length stays.
        }
    }
    std::vector<FileReport> reports{std::move(report)};
    if (then) then(file, reports);
    return reports;
}

FileReport ErrorReport(const std::string& path, uint32_t samplesPerPoint, const std::exception& error) {
    FileReport report;
    report.File = path;
    report.SamplesPerPoint = samplesPerPoint;
    DescribeError(report, error);
    return report;
}

void DescribeError(FileReport& report, ErrorKind kind, std::string_view detail) {
    report.Result = ReportResult::Error;
    report.Error = ErrorWindowText(kind, detail);
    report.ErrorCode = TextOf(kind).Code;
    report.Message = ErrorMessage(kind, detail);
}

void DescribeError(FileReport& report, const std::exception& error) {
    if (const auto* known = dynamic_cast<const KindError*>(&error))
        DescribeError(report, known->Kind(), known->Detail());
    else
        DescribeError(report, ErrorKind::Failed, error.what());
}

}  // namespace monodar::cli
