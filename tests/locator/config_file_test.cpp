// Reading a configuration file whole: only small regular files, and never a wait.

#include "locator/config_file.h"
#include "support/temp_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A disengaged optional to compare results with: a refused path gives this, while an empty file
// gives an engaged empty string, so the two can't be confused.
const std::optional<std::string> none;

TEST(ReadConfigFile, ReadsSmallRegularFilesAndNothingElse)
{
    const TempFile small("[global]\n\tsecurity = ads\n");
    EXPECT_EQ(ReadConfigFile(small.Path()), "[global]\n\tsecurity = ads\n");
    const TempFile empty("");
    EXPECT_EQ(ReadConfigFile(empty.Path()), "");
    // The limit is inclusive: exactly configFileMostBytes is read, one byte more is refused
    // outright. A refusal here would show as size 0 through value_or.
    const TempFile atLimit(std::string(configFileMostBytes, '#'));
    EXPECT_EQ(ReadConfigFile(atLimit.Path()).value_or("").size(), configFileMostBytes);
    const TempFile overLimit(std::string(configFileMostBytes + 1, '#'));
    EXPECT_EQ(ReadConfigFile(overLimit.Path()), none);
    // The second argument replaces the default limit: the small file holds 25 bytes, so a limit of
    // 10 refuses it.
    EXPECT_EQ(ReadConfigFile(small.Path(), 10), none);

    // One clock runs over the whole loop below, so a wait on any one of its paths breaks the
    // one-second bound.
    const auto start = std::chrono::steady_clock::now();
    // mkdtemp writes the folder's real name over the X's, so this must be a writable array.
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
    // The FIFO goes first, because rmdir removes only an empty folder.
    std::remove(fifoPath.c_str());
    rmdir(fifo);
}

// procfs files report a size of 0 (sysfs ones 4096): the read goes on to the file's end.
TEST(ReadConfigFile, ReadsFilesLongerThanTheirReportedSize)
{
    for (const char* path : {"/proc/self/cmdline", "/proc/self/environ", "/proc/self/limits",
                             "/proc/filesystems"}) {
        // The struct keyword is needed: the function stat hides the type of the same name.
        struct stat status {};
        ASSERT_EQ(stat(path, &status), 0) << path;
        std::stringstream whole;
        whole << std::ifstream(path).rdbuf();
        // Guards the premise: were the reported size the true one, the checks below would pass
        // even for a reader that trusted it. It also proves the content non-empty, so size() - 1
        // below can't wrap.
        ASSERT_GT(whole.str().size(), static_cast<std::size_t>(status.st_size)) << path;
        EXPECT_EQ(ReadConfigFile(path), whole.str()) << path;
        // Both sides of the bound, which only the bytes read tell here: cut a byte short, the
        // file is too large, not its first bytes.
        EXPECT_EQ(ReadConfigFile(path, whole.str().size()), whole.str()) << path;
        EXPECT_EQ(ReadConfigFile(path, whole.str().size() - 1), none) << path;
    }
    // Its content changes from read to read, but its last line is always there.
    const std::string status = ReadConfigFile("/proc/self/status").value_or("");
    EXPECT_EQ(status.compare(0, 5, "Name:"), 0);
    // The leading newline ties the match to the start of a line; finding this late line shows that
    // the read did not stop early.
    EXPECT_NE(status.find("\nnonvoluntary_ctxt_switches:"), std::string::npos);
}

TEST(ReadConfigFileText, TellsWhatThePathHolds)
{
    using Kind = ConfigFileText::Kind;
    const TempFile file("[sssd]\n");
    // Set explicitly, so the mode expected below depends neither on the umask nor on how TempFile
    // creates its file.
    ASSERT_EQ(chmod(file.Path().c_str(), 0640), 0);
    const ConfigFileText read = ReadConfigFileText(file.Path());
    EXPECT_EQ(read.kind, Kind::file);
    EXPECT_EQ(read.bytes, "[sssd]\n");
    EXPECT_EQ(read.mode, 0640u);
    EXPECT_EQ(read.owner, geteuid());
    EXPECT_EQ(read.group, getegid());

    char fifo[] = "/tmp/brelvix-fifo.XXXXXX";
    ASSERT_NE(mkdtemp(fifo), nullptr);
    const std::string fifoPath = std::string(fifo) + "/10-ad.conf";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    const TempFile large(std::string(configFileMostBytes + 1, '#'));
    // A path that runs through a regular file counts as missing, just like one that doesn't exist.
    // Too large a file and one whose reads fail are both unreadable, and none of these cases may
    // hand back partial bytes.
    const struct {
        std::string path;
        Kind kind;
    } cases[] = {
        {"/nonexistent/smb.conf", Kind::missing},
        {file.Path() + "/below", Kind::missing},
        {"/tmp", Kind::folder},
        {fifoPath, Kind::other},
        {"/dev/null", Kind::other},
        {large.Path(), Kind::unreadable},
        {"/proc/self/mem", Kind::unreadable},
    };
    for (const auto& c : cases) {
        const ConfigFileText text = ReadConfigFileText(c.path);
        EXPECT_EQ(text.kind, c.kind) << c.path;
        EXPECT_EQ(text.bytes, "") << c.path;
    }
    std::remove(fifoPath.c_str());
    rmdir(fifo);
}

TEST(SystemConfigFiles, ListsAFolderWhole)
{
    char folder[] = "/tmp/brelvix-conf.d.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path root = folder;
    const SystemConfigFiles files;
    // An empty folder gives an engaged empty list, as a missing path and a non-folder do below;
    // nullopt is kept apart for a folder with too many names.
    EXPECT_EQ(files.List(folder), std::vector<std::string>{});
    std::ofstream(root / "10-ad.conf") << "";
    std::ofstream(root / ".hidden.conf") << "";
    std::filesystem::create_directory(root / "sub");
    auto names = files.List(folder).value_or(std::vector<std::string>{});
    // Directory order is unspecified, so the names are sorted before comparing; '.' sorts before
    // '1', and '1' before 's'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.conf", "10-ad.conf", "sub"}));
    EXPECT_EQ(files.List(root / "missing"), std::vector<std::string>{});
    EXPECT_EQ(files.List(root / "10-ad.conf"), std::vector<std::string>{});  // no folder
    EXPECT_EQ(files.Read(root / "10-ad.conf").kind, ConfigFileText::Kind::file);

    // Starts at the 3 names already there, so the folder ends up holding exactly
    // configFolderMostNames entries, subfolder and hidden file included.
    for (std::size_t i = names.size(); i < configFolderMostNames; ++i)
        std::ofstream(root / std::to_string(i)) << "";
    EXPECT_EQ(files.List(folder).value_or(std::vector<std::string>{}).size(), configFolderMostNames);
    std::ofstream(root / "one-more") << "";
    // One name past the limit refuses the whole list rather than cutting it short.
    EXPECT_EQ(files.List(folder), std::nullopt);
    std::filesystem::remove_all(root);
}

}  // namespace
