// Reading a configuration file whole: only small regular files, and never a wait.

#include "locator/config_file.h"
#include "support/temp_file.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::optional<std::string> none;

TEST(ReadConfigFile, ReadsSmallRegularFilesAndNothingElse)
{
    const TempFile small("[global]\n\tsecurity = ads\n");
    EXPECT_EQ(ReadConfigFile(small.Path()), "[global]\n\tsecurity = ads\n");
    const TempFile empty("");
    EXPECT_EQ(ReadConfigFile(empty.Path()), "");
    const TempFile atLimit(std::string(configFileMostBytes, '#'));
    EXPECT_EQ(ReadConfigFile(atLimit.Path()).value_or("").size(), configFileMostBytes);
    const TempFile overLimit(std::string(configFileMostBytes + 1, '#'));
    EXPECT_EQ(ReadConfigFile(overLimit.Path()), none);
    EXPECT_EQ(ReadConfigFile(small.Path(), 10), none);

    const auto start = std::chrono::steady_clock::now();
    char fifo[] = "/tmp/brelvix-fifo.XXXXXX";
    ASSERT_NE(mkdtemp(fifo), nullptr);
    const std::string fifoPath = std::string(fifo) + "/sssd.conf";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/nonexistent/smb.conf"), std::string("/tmp"),
                                    fifoPath,           // no writer: opening it must not wait
                                    std::string("/dev/zero"),       // endless
                                    std::string("/proc/self/mem"),  // regular, and every read fails
                                    small.Path() + "/below"})
        EXPECT_EQ(ReadConfigFile(path), none) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    std::remove(fifoPath.c_str());
    rmdir(fifo);
}

}  // namespace
