// Runs a program as the tests' real peer would see it: its own stdout and stderr pipes,
// captured byte for byte, and its exit status.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;     // the exit status, or 128 + the signal that ended it
    double seconds = 0;  // wall-clock time from start to exit
    double cpuSeconds = 0;  // user and system time of the program (and children it waited for)
};

struct RunOptions {
    std::vector<std::string> environment;  // NAME=value entries added to this process's
    bool closedStdout = false;             // stdout is a pipe whose reader has gone
};

RunResult Run(const std::vector<std::string>& command, const RunOptions& options = {});

// A program running in the background for as long as the object lives; ended with SIGTERM.
class Background {
public:
    // Waits, up to 10 s, until the program writes readyLine on its stdout, when one is given.
    Background(const std::vector<std::string>& command, const std::string& readyLine = "");
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool Ready() const { return ready_; }

private:
    int pid_ = -1;
    bool ready_ = false;
};

// The words of a space-separated environment variable, empty when unset.
std::vector<std::string> WordsOf(const char* variable);
