// Runs of --write-mono that are stopped (SIGINT, SIGTERM, SIGHUP, a reader that goes away, SIGKILL)
// and resumed with --skip-done: no temporary file stays behind, every copy on disk is complete
// and exactly the copy an uninterrupted run writes, and the outputs of all the runs together
// tell of every input once; a stopped HTML page still ends. Also the names: temporary names within
// NAME_MAX and for short targets, a shared copy name given by input order, and what --dry-run
// predicts.

#include "CliRecordings.h"
#include "cli/Selection.h"
#include "convert/NewFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace monodar::test;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr uint32_t Rate = 44100;

// A recording whose two channels carry one signal (a mono copy is due).
void WriteDualMono(const fs::path& path, uint32_t seed, uint64_t frames) {
    Noise noise(seed);
    WriteWav(path, {}, frames, [&](uint64_t f) {
        const auto v = int16_t(Programme(f, noise));
        return std::pair<int16_t, int16_t>(v, v);
    });
}

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary file of a copy in the making: ours, or one of an earlier version (".part").
bool IsTemporary(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.find(".part") != std::string::npos || monodar::convert::TemporaryNameOwner(name) != 0;
}

// The regular files below `dir` by their path below it, with their bytes.
std::map<std::string, std::string> Copies(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = Slurp(e.path());
    return files;
}

size_t CountCopies(const fs::path& dir) {
    size_t n = 0;
    if (!fs::exists(dir)) return n;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        n += e.is_regular_file() && !IsTemporary(e.path());
    return n;
}

std::vector<std::string> TemporaryFiles(const fs::path& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (IsTemporary(e.path())) found.push_back(e.path().string());
    return found;
}

// monodar-cli started in the background, stdout and stderr into files (or stdout into a pipe).
struct Child {
    pid_t Pid = -1;
    int OutPipe = -1;  // the read end, when stdout is a pipe
};

Child Start(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
            bool pipe = false) {
    std::vector<std::string> strings{MONODAR_CLI};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipe)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The test may run with signals blocked or ignored: the child starts with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    Child child;
    const int rc = posix_spawn(&child.Pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start monodar-cli");
    if (pipe) {
        ::close(fds[1]);
        child.OutPipe = fds[0];
    }
    return child;
}

// The exit status, or 128 + the signal that ended it.
int Wait(const Child& child) {
    int status = 0;
    while (::waitpid(child.Pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The objects of the whole lines of an output; a last line without its "\n" (a run killed while
// it printed) is left out.
std::vector<Json> WholeLines(const std::string& out) {
    const size_t end = out.rfind('\n');
    return end == std::string::npos ? std::vector<Json>{} : JsonLines(out.substr(0, end + 1));
}

// Whether an object tells of its input as done: analysed, and its copy written (now or by an
// earlier run) or not due.
bool Done(const Json& j) {
    return j["result"] != "error" && (j.contains("wrote") || !j.contains("monoChannel"));
}

// A collection: dual-mono files (copies due) in two folders, and stereo ones (none due).
struct Collection {
    TempDir Dir;
    fs::path In = Dir / "in";
    std::vector<std::string> Inputs;

    explicit Collection(int files, uint64_t frames) {
        fs::create_directories(In / "sub");
        for (int k = 0; k < files; ++k) {
            const fs::path p = In / (k % 3 == 2 ? "sub" : "") / ("f" + std::to_string(k) + ".wav");
            if (k % 5 == 4)
                WriteStereoNoise(p, uint32_t(k), frames);
            else
                WriteDualMono(p, uint32_t(k), frames);
            Inputs.push_back(p.string());
        }
        std::sort(Inputs.begin(), Inputs.end());
    }
};

// Runs --write-mono over the collection again and again, each run stopped at a random moment
// with SIGKILL, SIGINT or SIGTERM and the next resuming from the whole lines of all the runs
// before, then once to the end. Checks after each stop: no temporary file of the run after a stop
// the program saw, and every copy on disk exactly an uninterrupted run's; at the end no temporary
// file at all, the copies all there, and each input done in exactly one run's output.
// MONODAR_FAULT_KILLS sets the number of stops (bench/kill_resume.sh asks for 200).
TEST(CliInterrupt, KilledAndResumedRunsLoseNothingAndLeaveNothing) {
    const char* env = std::getenv("MONODAR_FAULT_KILLS");
    const int kills = env ? std::atoi(env) : 40;
    Collection c(14, Rate / 2);
    const fs::path fresh = c.Dir / "fresh";
    const auto t0 = std::chrono::steady_clock::now();
    const CliRun whole = RunCli({"--json", "-j", "2", "--write-mono", fresh.string(), c.In.string()});
    const auto runTime = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(whole.Exit, 0) << whole.Err;
    const std::map<std::string, std::string> expected = Copies(fresh);
    ASSERT_EQ(expected.size(), 12u);

    std::mt19937 random(2026);
    const int signals[] = {SIGKILL, SIGINT, SIGTERM};
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(runTime).count();
    int stopped = 0, stopsSeen = 0, runs = 0, rounds = 0;
    // A loaded machine makes resumed runs end before their stop more often: the stops go on past
    // `kills` until over a quarter of them came while the program ran (three times as many at most).
    const auto moreStops = [&] { return stopped < kills || (stopsSeen <= kills / 4 && stopped < 3 * kills); };
    // Rounds: each starts with an empty folder and no earlier output, and resumes until every
    // input is done.
    for (int round = 0; moreStops(); round = ++rounds) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path out = c.Dir / ("out" + std::to_string(round));
        std::string doneLines;  // the whole lines of the round's runs so far
        std::vector<Json> told;
        std::map<std::string, int> done;           // input -> objects telling it done
        std::map<std::string, std::string> where;  // input -> the runs that told it done, and how
        auto runOnce = [&](int signal) {
            const int run = runs++;
            const fs::path stdoutPath = c.Dir / ("run" + std::to_string(run) + ".jsonl");
            const fs::path stderrPath = c.Dir / "err.txt", doneList = c.Dir / "done.jsonl";
            WriteText(doneList, doneLines);
            const Child child = Start({"--json", "-j", std::to_string(1 + run % 3), "--skip-done",
                                       doneList.string(), "--write-mono", out.string(), c.In.string()},
                                      stdoutPath, stderrPath);
            if (signal) {
                // Within the time a whole run takes: a resumed run has less to do and often ends
                // first, which is part of the test (a stop after the end must change nothing).
                const auto delay = std::chrono::microseconds(random() % uint64_t(span + 1));
                std::this_thread::sleep_for(delay);
                if (std::getenv("MONODAR_FAULT_TRACE"))
                    std::printf("run %d: signal %d after %lld us\n", run, signal,
                                static_cast<long long>(delay.count()));
                ::kill(child.Pid, signal);
            }
            const int exit = Wait(child);
            const std::string err = Slurp(stderrPath);
            if (!signal) {
                EXPECT_EQ(exit, 0) << err;
            }
            if (signal && exit == 128 + signal) ++stopsSeen;
            // A stop the program saw (not SIGKILL) leaves no temporary file of its own (those of
            // a run killed before go when a run writes in their folder again).
            if (signal && signal != SIGKILL) {
                for (const std::string& temp : TemporaryFiles(out))
                    EXPECT_NE(monodar::convert::TemporaryNameOwner(fs::path(temp).filename().string()),
                              child.Pid)
                        << "run " << run << ": " << temp << " " << err;
                EXPECT_TRUE(exit == 0 || exit == 128 + signal) << exit << " " << err;
            }
            // Whatever is on disk under a copy's name is the whole copy.
            for (const auto& [name, bytes] : Copies(out)) {
                if (IsTemporary(name)) continue;
                ASSERT_TRUE(expected.count(name)) << name;
                EXPECT_TRUE(bytes == expected.at(name)) << "run " << run << ": " << name << " differs";
            }
            const std::string printed = Slurp(stdoutPath);
            const size_t end = printed.rfind('\n');
            if (end != std::string::npos) doneLines += printed.substr(0, end + 1);
            for (Json& j : WholeLines(printed)) {
                if (Done(j)) {
                    ++done[j["file"].get<std::string>()];
                    where[j["file"].get<std::string>()] +=
                        " run " + std::to_string(run) + " (signal " + std::to_string(signal) + ", exit " +
                        std::to_string(exit) + (j.contains("writtenEarlier") ? ", earlier" : "") + ")";
                }
                told.push_back(std::move(j));
            }
        };
        while (moreStops() && done.size() < c.Inputs.size()) {
            ++stopped;
            runOnce(signals[random() % 3]);
            if (HasFatalFailure()) return;
        }
        runOnce(0);

        EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
        EXPECT_TRUE(Copies(out) == expected);
        for (const std::string& input : c.Inputs) EXPECT_EQ(done[input], 1) << input << where[input];
        EXPECT_EQ(done.size(), c.Inputs.size());
        fs::remove_all(out);
    }
    // Most stops come while the program runs (some runs end first).
    EXPECT_GT(stopsSeen, kills / 4);
    std::printf("%d stops, %d of them while monodar-cli ran, in %d runs, %d rounds; a whole run %lld us\n",
                stopped, stopsSeen, runs, rounds, static_cast<long long>(span));
}

// SIGINT, SIGTERM and SIGHUP while copies are being written: the temporary files go, the exit
// status is 128 + the signal, and what was printed is whole lines that tell the truth.
TEST(CliInterrupt, SignalsRemoveTemporaryFilesAndPrintWholeLines) {
    Collection c(6, 40 * Rate);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path out = c.Dir / ("out" + std::to_string(signal));
        fs::create_directories(out / "sub");
        const fs::path stdoutPath = c.Dir / "stdout", stderrPath = c.Dir / "stderr";
        const Child child =
            Start({"--json", "-j", "2", "--write-mono", out.string(), c.In.string()}, stdoutPath, stderrPath);
        // Stop it the moment a temporary file shows (or at the end of the second copy at the latest).
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen && std::chrono::steady_clock::now() < deadline && CountCopies(out) < 2) {
            seen = !TemporaryFiles(out).empty();
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(child.Pid, signal);
        const int exit = Wait(child);
        const std::string err = Slurp(stderrPath);
        EXPECT_EQ(exit, 128 + signal) << err;
        EXPECT_NE(err.find("monodar-cli: stopped by"), std::string::npos) << err;
        EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
        const std::string printed = Slurp(stdoutPath);
        EXPECT_TRUE(printed.empty() || printed.back() == '\n');
        for (const Json& j : WholeLines(printed))
            if (j.contains("wrote")) {
                EXPECT_TRUE(fs::exists(j["wrote"].get<std::string>())) << j["wrote"];
            }
    }
}

// A stop of --format html: the page that went out before it is closed (its footer once, at the
// end), so that the results printed are a page a browser shows whole.
TEST(CliInterrupt, AStoppedHtmlReportEndsItsPage) {
    Collection c(6, 40 * Rate);
    const fs::path out = c.Dir / "out";
    const fs::path stdoutPath = c.Dir / "stdout", stderrPath = c.Dir / "stderr";
    const Child child = Start({"--format", "html", "-j", "2", "--write-mono", out.string(), c.In.string()},
                              stdoutPath, stderrPath);
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline && CountCopies(out) < 2) {
        seen = fs::exists(out) && !TemporaryFiles(out).empty();
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child.Pid, SIGINT);
    EXPECT_EQ(Wait(child), 128 + SIGINT) << Slurp(stderrPath);
    const std::string page = Slurp(stdoutPath);
    ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page.substr(0, 200);
    const std::string end = "</body></html>\n";
    ASSERT_GE(page.size(), end.size());
    EXPECT_EQ(page.substr(page.size() - end.size()), end);
    EXPECT_EQ(page.find("</html>"), page.size() - end.size() + std::string("</body>").size());
}

// `monodar-cli --json --write-mono out dir | head -1`: the reader goes after one line. The run
// stops at its next line instead of writing copies nobody hears of, leaves no temporary file,
// and exits with 128 + SIGPIPE.
TEST(CliInterrupt, AClosedPipeStopsTheRun) {
    Collection c(16, 10 * Rate);
    const fs::path out = c.Dir / "out";
    const Child child =
        Start({"--json", "-j", "2", "--write-mono", out.string(), c.In.string()}, {}, c.Dir / "err", true);
    // A pipe of one page: a line (12 KB) is not taken before it is read.
    fcntl(child.OutPipe, F_SETPIPE_SZ, 4096);
    std::string first;
    char ch = 0;
    while (::read(child.OutPipe, &ch, 1) == 1 && ch != '\n') first += ch;
    ::close(child.OutPipe);
    const int exit = Wait(child);
    EXPECT_EQ(exit, 128 + SIGPIPE) << Slurp(c.Dir / "err");
    EXPECT_EQ(ParseLine(first)["file"], c.Inputs[0]);
    EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
    // The copy told, the one whose line failed, and those the two workers had in hand (up to
    // four ahead): not the whole folder.
    EXPECT_LE(CountCopies(out), 6u);
}

// Temporary files that a killed run left are removed by the next run that writes in their
// folder, when their process is gone; those of a running process, and files that only look
// alike, stay.
TEST(CliInterrupt, StaleTemporaryFilesOfDeadProcessesGo) {
    Collection c(1, Rate / 2);
    const fs::path out = c.Dir / "out";
    fs::create_directories(out);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    Wait({dead, -1});
    auto base36 = [](unsigned long v) {
        std::string s;
        do s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        while (v /= 36);
        return s;
    };
    const std::string deadNew = ".md" + base36(unsigned(dead)) + "~0",
                      deadOld = ".f0.mono.wav." + std::to_string(dead) + ".3.part",
                      alive = ".md" + base36(unsigned(getpid())) + "~1", lookalike = ".mdnotours",
                      userPart = ".notes." + std::to_string(dead) + ".1.part";
    for (const std::string& name : {deadNew, deadOld, alive, lookalike, userPart})
        WriteBytes(out / name, std::vector<uint8_t>(1000, 7));
    ASSERT_EQ(monodar::convert::TemporaryNameOwner(deadNew), dead);

    const CliRun run = RunCli({"--write-mono", out.string(), c.Inputs[0]});
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_FALSE(fs::exists(out / deadNew));
    EXPECT_FALSE(fs::exists(out / deadOld));
    EXPECT_TRUE(fs::exists(out / alive));
    EXPECT_TRUE(fs::exists(out / lookalike));
    EXPECT_TRUE(fs::exists(out / userPart));  // not the name of a copy's temporary file
    EXPECT_TRUE(fs::exists(out / "f0.mono.wav"));
}

// A run killed after a copy was complete but before its line went out: the resume counts the
// copy as written ("writtenEarlier") instead of refusing it as existing; a copy that is not the
// one the run would write is still refused, and a run that is no resume refuses every existing
// copy as before.
TEST(CliInterrupt, AResumeTakesCompleteCopiesAsWritten) {
    Collection c(4, Rate);
    const fs::path out = c.Dir / "out", list = c.Dir / "done.jsonl";
    const CliRun first = RunCli({"--json", "--write-mono", out.string(), c.In.string()});
    ASSERT_EQ(first.Exit, 0) << first.Err;
    // The output was lost but for its first line; one copy was damaged since.
    const std::vector<std::string> lines = Lines(first.Out);
    WriteText(list, lines.at(0) + "\n");
    const std::string damaged = (out / "f3.mono.wav").string();
    std::string bytes = Slurp(damaged);
    bytes[bytes.size() - 1] ^= 1;
    WriteText(damaged, bytes);

    const CliRun resume =
        RunCli({"--json", "--skip-done", list.string(), "--write-mono", out.string(), c.In.string()});
    EXPECT_EQ(resume.Exit, 1) << resume.Err;
    std::map<std::string, Json> by;
    for (const Json& j : JsonLines(resume.Out)) by[j["file"].get<std::string>()] = j;
    ASSERT_EQ(by.size(), c.Inputs.size() - 1);
    for (const auto& [file, j] : by) {
        SCOPED_TRACE(file);
        if (file.ends_with("f3.wav")) {
            EXPECT_EQ(j["notWritten"], damaged + " exists");
        } else if (j.contains("monoChannel")) {
            EXPECT_EQ(j["writtenEarlier"], true);
            EXPECT_TRUE(j.contains("wrote"));
        }
    }
    const CliRun text = RunCli({"--skip-done", list.string(), "--write-mono", out.string(), c.Inputs[1]});
    EXPECT_NE(text.Out.find("; written by an earlier run: " + (out / "f1.mono.wav").string()),
              std::string::npos)
        << text.Out;
    const CliRun plain = RunCli({"--write-mono", out.string(), c.Inputs[1]});
    EXPECT_EQ(plain.Exit, 1);
    EXPECT_NE(plain.Out.find((out / "f1.mono.wav").string() + " exists"), std::string::npos) << plain.Out;
}

// What --skip-done counts as done, for a run that writes copies: a copy the verdict asked for and
// did not get (a full disk, say) leaves its file to do, so does a dry run's object, and so does
// an object of a run without --write-mono; after the space is freed the resume writes the copy.
TEST(CliInterrupt, AFailedCopyIsNotDone) {
    Collection c(2, Rate);
    const fs::path out = c.Dir / "out", list = c.Dir / "done.jsonl";
    const CliRun plain = RunCli({"--json", c.In.string()});
    const CliRun dry = RunCli({"--json", "--write-mono", out.string(), "--dry-run", c.In.string()});
    ASSERT_EQ(dry.Exit, 0) << dry.Err;
    // The earlier run's copies failed for lack of space: its lines as such a run prints them.
    std::vector<std::string> failedLines;
    for (const std::string& line : Lines(dry.Out)) {
        Json j = ParseLine(line);
        j.erase("wouldWrite");
        j["notWritten"] = "cannot write " + (out / "f0.mono.wav").string() + ": No space left on device";
        failedLines.push_back(j.dump());
    }
    struct Case {
        const char* Name;
        std::string Earlier;
    };
    const Case cases[] = {
        {"no space", failedLines[0] + "\n" + failedLines[1] + "\n"},
        {"dry run", dry.Out},
        {"no --write-mono", plain.Out},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        WriteText(list, k.Earlier);
        const CliRun resume = RunCli({"--json", "--skip-done", list.string(), "--write-mono", out.string(),
                                      "--dry-run", c.In.string()});
        EXPECT_EQ(resume.Exit, 0) << resume.Err;
        EXPECT_NE(resume.Err.find("skipped 0 of 2 inputs"), std::string::npos) << resume.Err;
        EXPECT_EQ(JsonLines(resume.Out).size(), 2u);
    }
    // The space is back: the resume writes both copies.
    WriteText(list, cases[0].Earlier);
    const CliRun real =
        RunCli({"--json", "--skip-done", list.string(), "--write-mono", out.string(), c.In.string()});
    EXPECT_EQ(real.Exit, 0) << real.Err;
    for (const Json& j : JsonLines(real.Out)) EXPECT_TRUE(j.contains("wrote")) << j;
    EXPECT_EQ(Copies(out).size(), 2u);
    // That resume's lines after the failed ones: the files are done, the failure before does not
    // cancel them.
    WriteText(list, cases[0].Earlier + real.Out);
    const CliRun after =
        RunCli({"--json", "--skip-done", list.string(), "--write-mono", out.string(), c.In.string()});
    EXPECT_EQ(after.Exit, 0) << after.Err;
    EXPECT_EQ(after.Out, "");
    EXPECT_NE(after.Err.find("skipped 2 of 2 inputs"), std::string::npos) << after.Err;
    // A run stopped after its failed line of the first file, then the resume that did it: the two
    // lines of that file follow each other, yet they are two runs' reports, and the later counts.
    WriteText(list, failedLines[0] + "\n" + real.Out);
    const CliRun stopped =
        RunCli({"--json", "--skip-done", list.string(), "--write-mono", out.string(), c.In.string()});
    EXPECT_EQ(stopped.Exit, 0) << stopped.Err;
    EXPECT_EQ(stopped.Out, "");
    EXPECT_NE(stopped.Err.find("skipped 2 of 2 inputs"), std::string::npos) << stopped.Err;
    // Without --write-mono the plain output still counts.
    WriteText(list, plain.Out);
    const CliRun again = RunCli({"--json", "--skip-done", list.string(), c.In.string()});
    EXPECT_NE(again.Err.find("skipped 2 of 2 inputs"), std::string::npos) << again.Err;
}

// --skip-done reads line by line without holding a line: every line nlohmann would accept as an
// object with the fields counts, every other does not, whatever was cut off or changed; and a
// line of tens of MB costs no memory of its size.
TEST(CliInterrupt, SkipDoneReadsAnyLineInLittleMemory) {
    TempDir dir;
    const std::string wav = (dir / "a.wav").string();
    WriteStereoNoise(wav, 1);
    const CliRun first = RunCli({"--json", wav});
    const std::string line = Lines(first.Out).at(0);
    const Json object = ParseLine(line);
    const monodar::cli::FileStamp stamp{object["sizeBytes"].get<uint64_t>(),
                                        object["mtimeNs"].get<int64_t>()};

    // Every cut of the line, and single bytes changed to JSON's own characters: the reader
    // agrees with nlohmann on which are objects with the fields.
    std::vector<std::string> variants;
    for (size_t cut = 0; cut < line.size(); cut += 7) variants.push_back(line.substr(0, cut));
    std::mt19937 random(7);
    const std::string bytes = "{}[]\":,\\ 0-.eEtfnu\x01\xff\xc3";
    for (int k = 0; k < 3000; ++k) {
        std::string v = line;
        v[random() % v.size()] = bytes[random() % bytes.size()];
        variants.push_back(v);
    }
    variants.push_back(R"({"file":")" + wav + R"(","result":"analysed","sizeBytes":)" +
                       std::to_string(stamp.SizeBytes) + R"(,"mtimeNs":)" + std::to_string(stamp.MtimeNs) +
                       R"(,"x":[[{"a":"\ud83d\ude00"}],-1.5e+3,true,null]})");
    int counted = 0;
    for (const std::string& v : variants) {
        const fs::path list = dir / "list.jsonl";
        WriteText(list, "junk\n" + v + "\n");
        std::string error;
        const auto done = monodar::cli::DoneList::Read(list.string(), error);
        ASSERT_TRUE(done) << error;
        const auto j = nlohmann::json::parse(v, nullptr, false);
        const bool want = j.is_object() && j.contains("file") && j["file"] == wav && j.contains("result") &&
                          j["result"].is_string() && j["result"] != "error" && j.contains("sizeBytes") &&
                          j["sizeBytes"].is_number_unsigned() && j["sizeBytes"] == stamp.SizeBytes &&
                          j.contains("mtimeNs") && j["mtimeNs"].is_number_integer() &&
                          j["mtimeNs"] == stamp.MtimeNs;
        const bool got = done->Contains(wav, stamp);
        EXPECT_EQ(got, want) << v.substr(0, 200);
        counted += got;
    }
    EXPECT_GT(counted, 10);

    // A 50 MB line (one string) and a 20 MB line (numbers) ahead of the real one: the reader
    // stays far below either size.
    const fs::path big = dir / "big.jsonl";
    {
        std::ofstream outFile(big, std::ios::binary);
        outFile << "{\"file\":\"x\",\"note\":\"" << std::string(50 << 20, 'a') << "\"}\n";
        outFile << "{\"pointY\":[";
        for (int k = 0; k < 4 << 20; ++k) outFile << "1234,";
        outFile << "0]}\n" << line << "\n";
    }
    const CliRun resume = RunCli({"--json", "--skip-done", big.string(), wav});
    EXPECT_EQ(resume.Exit, 0) << resume.Err;
    EXPECT_NE(resume.Err.find("skipped 1 of 1 inputs"), std::string::npos) << resume.Err;
    // Against the same resume from a list of one short line: the program's own memory (which a
    // sanitizer's shadow memory makes larger) is the same in both, the long lines add little.
    const fs::path small = dir / "small.jsonl";
    WriteText(small, line + "\n");
    const CliRun plain = RunCli({"--json", "--skip-done", small.string(), wav});
    EXPECT_EQ(plain.Exit, 0) << plain.Err;
    if (resume.PeakKb > 0 && plain.PeakKb > 0) {
        EXPECT_LT(resume.PeakKb, plain.PeakKb + 20 * 1024);
    }
}

// Two inputs that map to one copy name: the first in input order gets it, whatever the number of
// jobs, and --dry-run says the same beforehand. Names: a copy name of 255 bytes is written (its
// temporary name is short), one of 256 is refused before anything is written, and --dry-run
// says so.
TEST(CliInterrupt, NamesAreDecidedAsTheRealRunDecides) {
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    // "x.rf64" (a WAV) and "x.wav" both give "x.mono.wav"; "x.rf64" comes first in sorted order.
    WriteDualMono(in / "x.rf64", 1, Rate);
    WriteDualMono(in / "x.wav", 2, Rate);
    for (const char* jobs : {"1", "2", "4"}) {
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(std::string(jobs) + (dry ? " dry" : ""));
            const fs::path out = dir / ("out" + std::string(jobs));
            std::vector<std::string> args = {"--json", "-j", jobs, "--write-mono", out.string(), in.string()};
            if (dry) args.push_back("--dry-run");
            const CliRun run = RunCli(args);
            EXPECT_EQ(run.Exit, 1) << run.Err;
            const std::vector<Json> objects = JsonLines(run.Out);
            ASSERT_EQ(objects.size(), 2u);
            EXPECT_EQ(objects[0][dry ? "wouldWrite" : "wrote"], (out / "x.mono.wav").string());
            EXPECT_EQ(objects[1]["notWritten"], (out / "x.mono.wav").string() + " is the copy of " +
                                                    (in / "x.rf64").string() +
                                                    ", an earlier input of the same name");
        }
        EXPECT_EQ(Slurp(dir / ("out" + std::string(jobs)) / "x.mono.wav"),
                  Slurp(dir / "out1" / "x.mono.wav"));
    }

    const fs::path out = dir / "names";
    const std::string fits(246, 'a'), over(247, 'b');  // copies of 255 and 256 bytes
    WriteDualMono(dir / (fits + ".wav"), 3, Rate);
    WriteDualMono(dir / (over + ".wav"), 4, Rate);
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry" : "real");
        std::vector<std::string> args = {"--json", "--write-mono", out.string(),
                                         (dir / (fits + ".wav")).string(), (dir / (over + ".wav")).string()};
        if (dry) args.push_back("--dry-run");
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.Exit, 1) << run.Err;
        const std::vector<Json> objects = JsonLines(run.Out);
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_EQ(objects[0][dry ? "wouldWrite" : "wrote"], (out / (fits + ".mono.wav")).string())
            << objects[0];
        EXPECT_EQ(objects[1]["notWritten"], "the copy's name " + over +
                                                ".mono.wav is 256 bytes long, more than the "
                                                "255 the file system allows");
    }
    EXPECT_TRUE(fs::exists(out / (fits + ".mono.wav")));
    EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
}

// Temporary names for targets of any length: as short as a name gets ("a", the chapter file
// "a.vtt", the window's own choice of name), where the temporary name is longer than the target's,
// and as long as a name may be. Each is written, published and leaves nothing else behind.
TEST(CliInterrupt, TemporaryNamesForShortAndLongTargets) {
    TempDir dir;
    for (const std::string& name :
         {std::string("a"), std::string("a.vtt"), std::string("ab.wav"), std::string(255, 'n')}) {
        SCOPED_TRACE(name.size());
        const fs::path target = dir / name;
        monodar::convert::NewFile made(target.string());
        const std::string temp = fs::path(made.TempPath()).filename().string();
        EXPECT_EQ(monodar::convert::TemporaryNameOwner(temp), long(::getpid())) << temp;
        EXPECT_LE(temp.size(), std::max<size_t>(name.size(), 14)) << temp;
        monodar::convert::WriteAll(made.Fd(), name.data(), name.size());
        made.Publish();
        EXPECT_EQ(Slurp(target), name);
        fs::remove(target);
    }
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "a temporary file stayed";
}

// A folder this process may not write in: --dry-run refuses the copy as the real run does, for
// the folder itself and for a folder it would have to make in it.
TEST(CliInterrupt, ADryRunSeesFoldersItMayNotWriteIn) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write in any folder";
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    WriteDualMono(in / "x.wav", 2, Rate);
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    for (const fs::path& target : {locked, locked / "sub"}) {
        for (const bool dry : {true, false}) {
            std::vector<std::string> args = {"--json", "--write-mono", target.string(),
                                             (in / "x.wav").string()};
            if (dry) args.push_back("--dry-run");
            const CliRun run = RunCli(args);
            EXPECT_EQ(run.Exit, 1);
            const Json j = ParseLine(Lines(run.Out).at(0));
            EXPECT_FALSE(j.contains("wouldWrite") || j.contains("wrote")) << j;
            EXPECT_NE(j["notWritten"].get<std::string>().find("Permission denied"), std::string::npos) << j;
        }
    }
    fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
