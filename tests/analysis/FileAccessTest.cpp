// Opening, reading and refusing files: every error row with its number and text, files too big
// (sparse, up to 4 GiB and beyond), short files, the count check before the file is touched,
// and that files are opened read-only and closed again.

#include "TestFiles.h"
#include "analysis/ChannelAnalysis.h"
#include "analysis/Errors.h"
#include "analysis/InputFile.h"
#include "analysis/RawWordSource.h"
#include "analysis/Text.h"
#include "common/WavWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace monodar;
using namespace monodar::test;
namespace fs = std::filesystem;

namespace {

// A stereo recording long enough for every count up to 50.
void WriteNoise(const fs::path& path, uint64_t frames = 280 * 100) {
    std::mt19937 rng(1);
    WriteWav(path, WavSpec{}, frames,
             [&](uint64_t) { return std::pair<int16_t, int16_t>(int16_t(rng()), int16_t(rng())); });
}

// Open descriptors of this process that name `path`.
std::vector<int> DescriptorsOf(const fs::path& path) {
    std::vector<int> fds;
    const fs::path target = fs::canonical(path);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path link = fs::read_symlink(e.path(), ec);
        if (!ec && link == target) fds.push_back(std::stoi(e.path().filename().string()));
    }
    return fds;
}

// The open flags of descriptor `fd`, as the kernel reports them.
int OpenFlags(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return int(std::stol(octal, nullptr, 8));
        }
    }
    return -1;
}

int IoCodeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const InOutError& e) {
        EXPECT_EQ(e.what(), InOutError::MessageFor(e.Code()));
        return e.Code();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Error rows of opening: the number and the exact text.

struct OpenErrorCase {
    const char* Name;
    std::function<std::string(const TempDir&)> Make;  // returns the path to analyse
    int Code;
    const char* Message;
};
void PrintTo(const OpenErrorCase& c, std::ostream* os) {
    *os << c.Name;
}

const OpenErrorCase kOpenErrors[] = {
    {"missingFile", [](const TempDir& d) { return (d / "missing.wav").string(); }, 2, "Datei nicht gefunden"},
    {"emptyPath", [](const TempDir&) { return std::string(); }, 2, "Datei nicht gefunden"},
    {"missingFolder", [](const TempDir& d) { return (d / "nofolder" / "x.wav").string(); }, 3,
     "Ungültiger Dateiname"},
    {"fileUsedAsFolder",
     [](const TempDir& d) {
         WriteNoise(d / "a.wav");
         return (d / "a.wav" / "x.wav").string();
     },
     3, "Ungültiger Dateiname"},
    {"folder", [](const TempDir& d) { return d.Path().string(); }, 5, "Dateizugriff verweigert"},
    {"fifoWithoutWriter",
     [](const TempDir& d) {
         const auto p = d / "fifo.wav";
         if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
         return p.string();  // a blocking open would wait here for ever (the test's timeout)
     },
     5, "Dateizugriff verweigert"},
    {"socket",
     [](const TempDir& d) {
         const auto p = d / "sock.wav";
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
             throw std::runtime_error("bind");
         ::close(s);  // the socket file stays; opening it fails with ENXIO
         return p.string();
     },
     5, "Dateizugriff verweigert"},
    {"characterDevice", [](const TempDir&) { return std::string("/dev/null"); }, 5,
     "Dateizugriff verweigert"},
    {"nameTooLong", [](const TempDir& d) { return (d / std::string(300, 'n')).string(); }, 3,
     "Ungültiger Dateiname"},
    {"symlinkLoop",
     [](const TempDir& d) {
         fs::create_symlink(d / "loop", d / "loop");
         return (d / "loop").string();
     },
     3, "Ungültiger Dateiname"},
    // /proc files report size 0 and still give data when read: empty all the same.
    {"sizeZeroProcFile", [](const TempDir&) { return std::string("/proc/self/status"); }, 100,
     "Versuch hinter dem Dateiende zu lesen"},
    {"emptyFile",
     [](const TempDir& d) {
         WriteBytes(d / "e.wav", {});
         return (d / "e.wav").string();
     },
     100, "Versuch hinter dem Dateiende zu lesen"},
    {"99bytes",
     [](const TempDir& d) {
         std::vector<uint8_t> b(99, 7);
         WriteBytes(d / "s.wav", b);
         return (d / "s.wav").string();
     },
     100, "Versuch hinter dem Dateiende zu lesen"},
};

class OpenErrorTest : public testing::TestWithParam<OpenErrorCase> {};

TEST_P(OpenErrorTest, CodeAndMessage) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = c.Make(dir);
    AnalysisRecord rec;
    rec.FileIsMono = true;
    try {
        AnalyseFile(path, 50, rec);
        FAIL() << "no error";
    } catch (const InOutError& e) {
        EXPECT_EQ(e.Code(), c.Code);
        EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_TRUE(rec.FileIsMono);  // no header read: left as it was
}

INSTANTIATE_TEST_SUITE_P(Table, OpenErrorTest, testing::ValuesIn(kOpenErrors),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(OpenErrors, UnreadableFileIsAccessDenied) {
    TempDir dir;
    WriteNoise(dir / "locked.wav");
    fs::permissions(dir / "locked.wav", fs::perms::none);
    const std::string path = (dir / "locked.wav").string();
    if (::geteuid() != 0) {
        AnalysisRecord rec;
        EXPECT_EQ(IoCodeOf([&] { AnalyseFile(path, 50, rec); }), IoAccessDenied);
        return;
    }
    // Permission bits do not stop root, so the open is tried by a child that has become nobody.
    // The folder must let nobody through, so that only the file's own bits refuse the read.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
        AnalysisRecord rec;
        _exit(IoCodeOf([&] { AnalyseFile(path, 50, rec); }));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), IoAccessDenied);
}

TEST(OpenErrors, TooManyOpenFiles) {
    TempDir dir;
    WriteNoise(dir / "n.wav");
    const std::string path = (dir / "n.wav").string();
    // In a child, so lowering the descriptor limit cannot disturb this test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // UBSan checks an object's dynamic type through a pipe the first time it meets the type;
        // with every descriptor taken that check would fail, so let it meet the error type and
        // the block source now.
        try {
            throw InOutError(IoTooManyOpenFiles);
        } catch (const InOutError& e) {
            if (e.Code() != IoTooManyOpenFiles) _exit(92);
        }
        {
            RawWordSource meet;
            meet.Close();
        }
        const int lowest = ::open("/dev/null", O_RDONLY);
        if (lowest < 0) _exit(90);
        ::close(lowest);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = rlim_t(lowest);  // every descriptor below it is taken
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(91);
        AnalysisRecord rec;
        int code = 0;
        try {
            AnalyseFile(path, 50, rec);
        } catch (const InOutError& e) {
            code = e.Code();
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), IoTooManyOpenFiles);
}

// Linux error numbers become the run-time's; an unmatched one cannot be read as one of them.
TEST(OpenErrors, ErrnoTable) {
    const std::pair<int, int> rows[] = {
        {ENOENT, 2},
        {ENOTDIR, 3},
        {ENAMETOOLONG, 3},
        {ELOOP, 3},
        {EMFILE, 4},
        {ENFILE, 4},
        {EACCES, 5},
        {EPERM, 5},
        {EROFS, 5},
        {EISDIR, 5},
        {EBADF, 6},
        {ENOMEM, 8},
        {ENXIO, 21},
        {ENODEV, 21},
        {EIO, 30},
        {EBUSY, 32},
        {ETXTBSY, 32},
        {0, 0},
        {EINVAL, 10000 + EINVAL},
        {ENOSPC, 10000 + ENOSPC},
        {EOVERFLOW, 10000 + EOVERFLOW},
    };
    for (const auto& [err, code] : rows) {
        SCOPED_TRACE(err);
        EXPECT_EQ(IoCodeForErrno(err), code);
    }
    EXPECT_STREQ(InOutError(IoCodeForErrno(EIO)).what(), "E/A-Fehler 30");  // never "access denied"
    TempDir dir;
    EXPECT_EQ(IoCodeForErrno(ENOENT, (dir / "missing.wav").string()), 2);
    EXPECT_EQ(IoCodeForErrno(ENOENT, (dir / "no" / "missing.wav").string()), 3);
}

TEST(OpenErrors, MessagesByNumber) {
    const std::pair<int, const char*> rows[] = {
        {2, "Datei nicht gefunden"},
        {3, "Ungültiger Dateiname"},
        {4, "Zu viele geöffnete Dateien"},
        {5, "Dateizugriff verweigert"},
        {100, "Versuch hinter dem Dateiende zu lesen"},
        {0, "E/A-Fehler 0"},
        {32, "E/A-Fehler 32"},
        {101, "E/A-Fehler 101"},
    };
    for (const auto& [code, text] : rows) {
        const InOutError e(code);
        EXPECT_EQ(e.Code(), code);
        EXPECT_STREQ(e.what(), text);
    }
    EXPECT_STREQ(ZeroDivideError().what(), "Gleitkommadivision durch Null");
    EXPECT_STREQ(CountTooLargeError().what(), "Samples per Point of Analysis must not exceed 2000");
}

// ---------------------------------------------------------------------------------------------
// Short files: which read runs past the end, and how far the scan got.

struct ShortCase {
    const char* Name;
    uint64_t Words;
    uint32_t Count;
    int Code;          // 0: the analysis completes
    int LastProgress;  // last point reported before the failure (or 556)
};
void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.Name;
}

const ShortCase kShortCases[] = {
    {"560words_fails_at_461", 560, 50, 100, 461},  // block 461 spans words 461..560
    {"56000words_fits", 56'000, 50, 0, 556},       // block 559 ends exactly at word 56,000
    {"56000words_51pairs", 56'000, 51, 100, 556},  // scan passes, point 559 fails
    {"100bytes_25pairs", 50, 25, 0, 556},          // BlockWords 0: every block is the header
    {"100bytes_26pairs", 50, 26, 100, 4},          // the first scan read runs past the end
    {"300words_50pairs", 300, 50, 0, 556},
};

class ShortFileTest : public testing::TestWithParam<ShortCase> {};

TEST_P(ShortFileTest, ReadPastEnd) {
    const auto& c = GetParam();
    TempDir dir;
    WordFile file(c.Words, HeaderKind::None);
    // Left 1000 at word 0, then pairs (100, 0): every block from word 0 sums to the same values.
    for (uint64_t n = 0; n < c.Words; n += 2) file[n] = 100;
    file[0] = 1000;
    file.Write(dir / "short.bin");

    AnalysisRecord rec;
    std::vector<int> seen;
    const int code = IoCodeOf(
        [&] { AnalyseFile((dir / "short.bin").string(), c.Count, rec, [&](int i) { seen.push_back(i); }); });
    EXPECT_EQ(code, c.Code);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.LastProgress);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortFileTest, testing::ValuesIn(kShortCases),
                         [](const auto& row) { return std::string(row.param.Name); });

// 100 to 559 words: BlockWords 0, so all 559 points measure the first 50 pairs, header included.
// Peak 1000, NormFactor 32.767, SumDiff 1000 + 49 * 100 = 5900: level 42.96 -> 43, PointY 211.
TEST(ShortFiles, BlockWordsZeroMeasuresTheSameBlockEverywhere) {
    TempDir dir;
    WordFile file(300, HeaderKind::None);
    for (uint64_t n = 0; n < 300; n += 2) file[n] = 100;
    file[0] = 1000;
    file.Write(dir / "w.bin");
    AnalysisRecord rec;
    const AnalysisOutcome out = AnalyseFile((dir / "w.bin").string(), 50, rec);
    EXPECT_EQ(out.Peak, 1000u);
    for (int i = 1; i <= PointCount; ++i) {
        EXPECT_EQ(rec.PointY[size_t(i)], 211) << i;
        EXPECT_TRUE(rec.PointStereo[size_t(i)]) << i;
        EXPECT_FALSE(rec.PointDescription[size_t(i)]) << i;
        if (i >= 4 && i <= 556) {
            EXPECT_TRUE(rec.PointStereoNear[size_t(i)]) << i;
        }
    }
}

// The peak scan's blocks are the measures' again: each is read from the file once. Shown by
// changing the file in place after the scan: the scanned points (4..556) keep the sums of the
// words the scan read, and so equal a fresh source's sums of the file as it was; the points the
// scan skips, another count of pairs, or a new Check read the file as it is now.
TEST(RawWordSource, ScannedBlocksAreNotReadAgain) {
    TempDir dir;
    const fs::path path = dir / "n.wav";
    WriteNoise(path);
    constexpr uint32_t Pairs = 50;
    std::vector<PairSums> before(PointCount + 1);
    {
        RawWordSource fresh(path.string());
        ASSERT_EQ(fresh.Check(), CheckResult::Ready);
        for (int i = 1; i <= PointCount; ++i) before[size_t(i)] = fresh.BlockSumsAt(i, Pairs);
    }
    RawWordSource source(path.string());
    ASSERT_EQ(source.Check(), CheckResult::Ready);
    for (int i = 4; i <= PointCount - 3; ++i) source.BlockPeakAt(i, Pairs);

    // Every sample of the data from now on the same, so every later read sums |R - L| to 0.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(44);
        const std::vector<char> flat(fs::file_size(path) - 44, 0x11);
        f.write(flat.data(), std::streamsize(flat.size()));
        ASSERT_TRUE(f.good());
    }
    for (int i = 1; i <= PointCount; ++i) {
        SCOPED_TRACE(i);
        const PairSums got = source.BlockSumsAt(i, Pairs);
        if (i >= 4 && i <= PointCount - 3) {
            EXPECT_EQ(got.SumDiff, before[size_t(i)].SumDiff);
            EXPECT_EQ(got.SumLeft, before[size_t(i)].SumLeft);
            EXPECT_EQ(got.SumRight, before[size_t(i)].SumRight);
            EXPECT_GT(got.SumDiff, 0);
        } else {
            EXPECT_EQ(got.SumDiff, 0);
        }
    }
    EXPECT_EQ(source.BlockSumsAt(100, Pairs - 1).SumDiff, 0);
    ASSERT_EQ(source.Check(), CheckResult::Ready);
    EXPECT_EQ(source.BlockSumsAt(100, Pairs).SumDiff, 0);
}

// ---------------------------------------------------------------------------------------------
// Division by zero.

TEST(ZeroDivide, NothingScannedOrAllSilent) {
    TempDir dir;
    WordFile silent(56'000, HeaderKind::Canonical44);
    silent.Write(dir / "silent.wav");
    WordFile edges(56'000, HeaderKind::Canonical44);  // sound only where the scan never looks
    for (int i : {1, 2, 3, 557, 558, 559}) edges.PutPairs(100ull * uint64_t(i), {{20000, -20000}});
    edges.Write(dir / "edges.wav");
    WriteNoise(dir / "noise.wav");

    const std::pair<std::string, uint32_t> cases[] = {
        {"silent.wav", 50}, {"edges.wav", 50}, {"noise.wav", 0}};
    for (const auto& [name, count] : cases) {
        SCOPED_TRACE(name);
        AnalysisRecord rec;
        AnalysisOutcome out;
        EXPECT_THROW(AnalyseFile((dir / name).string(), count, rec, out), ZeroDivideError);
        EXPECT_TRUE(out.PeakScanned);
        EXPECT_EQ(out.Peak, 0u);
        EXPECT_TRUE(DescriptorsOf(dir / name).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The count is checked before the file is even opened.

TEST(CountCheck, RefusedBeforeOpening) {
    struct Case {
        const char* Text;
        bool Refused;
    };
    const Case cases[] = {{"2001", true},      {"-1", true},          {"-50", true},   {"-2000", true},
                          {"$FFFFFFFF", true}, {"99999999999", true}, {"2000", false}, {"0", false}};
    TempDir dir;
    const std::string missing = (dir / "missing.wav").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        AnalysisRecord rec;
        const uint32_t count = ReadCount(c.Text);
        if (c.Refused) {
            EXPECT_THROW(AnalyseFile(missing, count, rec), CountTooLargeError);
            EXPECT_THROW(ChannelAnalysis::CheckSamplesPerPoint(count), CountTooLargeError);
        } else {
            EXPECT_EQ(IoCodeOf([&] { AnalyseFile(missing, count, rec); }), IoFileNotFound);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Too big: the byte length is 64 bits; the header of a file that is too big is never read.

struct SizeCase {
    const char* Name;
    uint64_t Bytes;
    bool TooBig;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.Name;
}

const SizeCase kSizeCases[] = {
    {"exactly_1050000000_words", 2'100'000'000ull, false},
    {"odd_byte_dropped", 2'100'000'001ull, false},
    {"1050000001_words", 2'100'000'002ull, true},
    {"4GiB", 4ull << 30, true},                   // 32 bits would read 0
    {"4GiB_plus_200", (4ull << 30) + 200, true},  // 32 bits would read 200: a small stereo file
};

class SizeLimitTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeLimitTest, SparseFile) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir / "sparse.wav";
    // Beyond the limit the header says mono: reading it would turn "too big" into "mono".
    WavSpec spec;
    spec.Channels = c.TooBig ? 1 : 2;
    std::vector<uint8_t> head = WavHeader(spec, 0);
    for (int k = 0; k < 39; ++k) head.insert(head.end(), {0x10, 0x27, 0x30, 0x75});  // (10000, 30000)
    WriteSparse(path, c.Bytes, head);
    if (!c.TooBig) {
        // Pairs (1000, 1010) at every block: Peak 1010, level 500 * 32767/1010 / 50 / 90 = 3.6 -> 4.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const uint8_t pair[4] = {0xe8, 0x03, 0xf2, 0x03};
        const uint64_t blockWords = (c.Bytes / 2) / 560;
        for (int i = 1; i <= PointCount; ++i)
            for (int p = 0; p < 50; ++p)
                ASSERT_EQ(::pwrite(fd, pair, 4, off_t(2 * (blockWords * uint64_t(i)) + 4 * uint64_t(p))), 4);
        ::close(fd);
    }

    AnalysisRecord rec;
    rec.FileIsMono = false;
    std::vector<int> seen;
    const AnalysisOutcome out = AnalyseFile(path.string(), 50, rec, [&](int i) { seen.push_back(i); });
    if (c.TooBig) {
        EXPECT_EQ(out.Result, CheckResult::TooBig);
        EXPECT_FALSE(rec.FileIsMono);
        EXPECT_TRUE(seen.empty());
        ChannelAnalysis a(rec);
        EXPECT_EQ(a.OpenAndCheck(path.string()), CheckResult::TooBig);
        EXPECT_EQ(a.WordCount(), c.Bytes / 2);
        EXPECT_EQ(a.ChannelField(), 0) << "the header was read";
    } else {
        ASSERT_EQ(out.Result, CheckResult::Ready);
        EXPECT_EQ(out.Peak, 1010u);
        for (int i = 1; i <= PointCount; ++i) EXPECT_EQ(rec.PointY[size_t(i)], 250) << i;
    }
    EXPECT_TRUE(DescriptorsOf(path).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SizeLimitTest, testing::ValuesIn(kSizeCases),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// Read-only access: a write-protected file is analysed, opened read-only and left untouched.

TEST(ReadOnly, WriteProtectedFileIsAnalysedAndUnchanged) {
    TempDir dir;
    const auto path = dir / "protected.wav";
    WriteNoise(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto before = ReadAll(path);
    const auto mtime = fs::last_write_time(path);

    int flags = -1;
    AnalysisRecord rec;
    const AnalysisOutcome out = AnalyseFile(path.string(), 50, rec, [&](int i) {
        if (i != 4) return;  // the file is open now
        const auto fds = DescriptorsOf(path);
        ASSERT_EQ(fds.size(), 1u);
        flags = OpenFlags(fds[0]);
    });
    EXPECT_EQ(out.Result, CheckResult::Ready);
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(flags & O_CLOEXEC, 0);
    EXPECT_TRUE(DescriptorsOf(path).empty());
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(fs::last_write_time(path), mtime);
}

// Every way out closes the file: mono, too big (by object lifetime), errors in later steps.
TEST(ReadOnly, FileClosedOnEveryOutcome) {
    TempDir dir;
    WavSpec mono;
    mono.Channels = 1;
    WriteWav(dir / "mono.wav", mono, 280 * 100, [](uint64_t) { return std::pair<int16_t, int16_t>(5, 5); });
    WordFile late(56'000, HeaderKind::None);  // with 51 pairs the scan passes, point 559 fails
    late[100 * 300] = 1000;
    late.Write(dir / "late.bin");
    WriteNoise(dir / "ok.wav");

    const std::pair<const char*, uint32_t> cases[] = {{"mono.wav", 50}, {"late.bin", 51}, {"ok.wav", 50}};
    for (const auto& [name, count] : cases) {
        SCOPED_TRACE(name);
        AnalysisRecord rec;
        try {
            AnalyseFile((dir / name).string(), count, rec);
        } catch (const InOutError&) {}
        EXPECT_TRUE(DescriptorsOf(dir / name).empty());
    }
    {
        AnalysisRecord rec;
        ChannelAnalysis a(rec);
        a.OpenAndCheck((dir / "ok.wav").string());
        EXPECT_EQ(DescriptorsOf(dir / "ok.wav").size(), 1u);
        a.OpenAndCheck((dir / "mono.wav").string());  // a second file replaces the first
        EXPECT_TRUE(DescriptorsOf(dir / "ok.wav").empty());
        EXPECT_EQ(DescriptorsOf(dir / "mono.wav").size(), 1u);
    }
    EXPECT_TRUE(DescriptorsOf(dir / "mono.wav").empty());
}

}  // namespace
