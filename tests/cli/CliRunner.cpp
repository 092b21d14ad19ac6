#include "CliRunner.h"

#include "common/WavWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace monodar::test {
namespace {

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// VmHWM of a running process in KiB; 0 once it has ended (a zombie has no memory left to show).
long PeakResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

CliRun RunCli(const std::vector<std::string>& args, bool stderrTerminal, const std::vector<std::string>& env,
              const std::string& stdoutTo, const RunLimits& limits) {
    TempDir capture;
    const std::string outPath = (capture / "stdout").string(), errPath = (capture / "stderr").string();

    // prlimit sets the limits on itself and then executes the program in the same process.
    std::vector<std::string> argvStrings;
    if (!limits.Prlimit.empty()) {
        argvStrings.push_back("/usr/bin/prlimit");
        argvStrings.insert(argvStrings.end(), limits.Prlimit.begin(), limits.Prlimit.end());
        argvStrings.push_back("--");
    }
    argvStrings.push_back(MONODAR_CLI);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
        if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int master = -1, slave = -1;
    if (stderrTerminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutTo.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_addopen(&actions, 1, stdoutTo.c_str(), O_WRONLY, 0);
    if (stderrTerminal) {
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
        posix_spawn_file_actions_addclose(&actions, master);
        posix_spawn_file_actions_addclose(&actions, slave);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Only stdin, stdout and stderr: nothing this process (or whatever started it) has open
    // leaks into the child, so a limit on descriptors means the same everywhere.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argvStrings[0]);

    CliRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.TimeoutSeconds);
    // Between looks at the child: its peak memory, and the end of its time.
    auto look = [&] {
        run.PeakKb = std::max(run.PeakKb, PeakResidentKb(pid));
        if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    };
    if (stderrTerminal) {
        close(slave);
        // Reads until the child's side is gone (EIO); a pseudo-terminal's buffer is small enough
        // that it must be drained while the child runs.
        char buf[4096];
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, 1) == 0) {
                look();
                continue;
            }
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                run.Err.append(buf, size_t(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        close(master);
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        look();
        usleep(1000);
    }
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = Slurp(outPath);
    if (!stderrTerminal) run.Err = Slurp(errPath);
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace monodar::test
