/*
 * Starts programs with fork and exec, either to completion with their output, status and times
 * collected, or in the background until an object is destroyed. A full run goes in a fixed order:
 * pipes and argument arrays are made before the fork, the parent drops its write ends, drains both
 * pipes to their end, and only then reaps the child. A background start watches stdout just long
 * enough to see a ready line, and the destructor ends and reaps that process.
 */
#include "run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Drains both pipes together, because a child blocked on a full stderr pipe would never finish
// stdout if the two were read in turn. Returns when both have ended; a descriptor of -1 counts as
// ended from the start.
void ReadBoth(int outFd, int errFd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = (outFd >= 0) + (errFd >= 0);
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN, since a closed writer may show up as POLLHUP
            // alone and still needs the read that returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the other pipe can go on being waited for
                // alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

RunResult Run(const std::vector<std::string>& command, const RunOptions& options)
{
    RunResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return result;
    // With the read end closed before the fork, even the child's first write to stdout finds no
    // reader.
    if (options.closedStdout) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // These arrays point into the strings, so they are filled only once the string vectors have
    // stopped growing.
    std::vector<char*> envp, argv;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = command;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);  // the child must cope with a closed reader itself
        // The pipe ends must be copied onto the standard streams before close_range closes the
        // originals.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // Only the standard streams, as a shell hands them over: the test runner's own
        // descriptors would count against a descriptor limit the case sets.
        close_range(STDERR_FILENO + 1, ~0U, 0);
        // execve does not search PATH, so command[0] has to be a path. If it fails, the child
        // leaves with 127, as a shell does, without flushing stdio buffers copied from the parent.
        execve(argv[0], argv.data(), envp.data());
        std::_Exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    ReadBoth(outPipe[0], errPipe[0], result.out, result.err);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Background::Background(const std::vector<std::string>& command, const std::string& readyLine)
{
    int outPipe[2];
    if (pipe(outPipe) != 0)
        return;
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        execvp(argv[0], argv.data());
        std::_Exit(127);
    }
    close(outPipe[1]);
    std::string seen;
    pollfd fd = {outPipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Output is gathered in seen because the line may arrive in pieces, and the newline is part of
    // the match so that a half-written line does not count. The 100 ms poll lets the deadline be
    // checked while the program is silent.
    while (!readyLine.empty() && seen.find(readyLine + "\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        char chunk[256];
        if (poll(&fd, 1, 100) == 1) {
            const ssize_t got = read(outPipe[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            seen.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(outPipe[0]);
    // Without a readyLine this tells only that the fork worked, not that the program started.
    ready_ = pid_ > 0 && (readyLine.empty() || seen.find(readyLine + "\n") != std::string::npos);
}

Background::~Background()
{
    // kill with -1 would signal every process this user may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Waits without a time limit, so the program has to end on SIGTERM.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> WordsOf(const char* variable)
{
    std::vector<std::string> words;
    const char* value = std::getenv(variable);
    std::istringstream stream(value != nullptr ? value : "");
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}
