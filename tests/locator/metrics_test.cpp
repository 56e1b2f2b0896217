/*
 * Checks the text in which a run's figures are exported and the way that text reaches the disk.
 * Escapes, numbers and histograms are tried on an Exposition alone; then a Tally filled by hand
 * goes through MetricsText and ReplaceFile into a temporary Folder, where promtool reads the file
 * and single lines are looked up in the text. This needs promtool on the search path. The last
 * tests take ReplaceFile by itself, in success and failure. Umask and working folder belong to the
 * whole process, so they are put back, and the file size limit is set only in a child.
 */
#include "locator/exposition.h"
#include "locator/metrics.h"
#include "locator/trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Exposition, EscapesLabelValuesAndHelpAsPrometheusReadsThem)
{
    const struct {
        std::string value, quoted;
    } cases[] = {
        {"corp.example.com", "corp.example.com"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"tab\tand\rcr", "tab\tand\rcr"},  // only these three are escaped
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LabelValueEscape(c.value), c.quoted) << c.quoted;

    Exposition out;
    // Help text differs from label values: backslash and newline are escaped, but quotes stay as
    // they are.
    out.Family("x_total", "counter", "a \"help\" text\\ on\ntwo lines");
    // The whole number is written without a fraction, and the sample with no labels gets no
    // braces.
    out.Sample("x_total", {{"a", "1\"\n"}, {"b", "2"}}, std::uint64_t{7});
    out.Sample("x_total", {}, 0.25);
    EXPECT_EQ(out.Text(), "# HELP x_total a \"help\" text\\\\ on\\ntwo lines\n# TYPE x_total counter\n"
                          "x_total{a=\"1\\\"\\n\",b=\"2\"} 7\nx_total 0.25\n");
}

TEST(Exposition, WritesValuesAsGoReadsThem)
{
    EXPECT_EQ(SampleValueText(1), "1");
    EXPECT_EQ(SampleValueText(0.0025), "0.0025");
    // Sixteen digits must survive: a stream's default of six would turn this time into
    // 1.79894e+09.
    EXPECT_EQ(SampleValueText(1798939495.282999), "1798939495.282999");
    EXPECT_EQ(SampleValueText(1.0 / 0.0), "+Inf");
    EXPECT_EQ(SampleValueText(-1.0 / 0.0), "-Inf");
    // The sign of this NaN may be set, depending on the platform, and printf could then write
    // -nan; the text must have no sign.
    EXPECT_EQ(SampleValueText(0.0 / 0.0), "NaN");
}

TEST(Exposition, HistogramBucketsAreCumulativeEndingInInf)
{
    Exposition out;
    out.Family("t_seconds", "histogram", "times");
    // Two bounds take three counts, the last for times above 1. The counts given are per bucket
    // and are summed on writing: 2, then 2 + 0 = 2, then 2 + 0 + 3 = 5, which is also the _count.
    // The sum 9.5 is passed in, since it cannot be had from the buckets.
    out.HistogramSeries("t_seconds", {{"domain", "d"}}, {0.5, 1}, {2, 0, 3}, 9.5);
    EXPECT_EQ(out.Text(), "# HELP t_seconds times\n# TYPE t_seconds histogram\n"
                          "t_seconds_bucket{domain=\"d\",le=\"0.5\"} 2\n"
                          "t_seconds_bucket{domain=\"d\",le=\"1\"} 2\n"
                          "t_seconds_bucket{domain=\"d\",le=\"+Inf\"} 5\n"
                          "t_seconds_sum{domain=\"d\"} 9.5\n"
                          "t_seconds_count{domain=\"d\"} 5\n");
}

// A folder of the test's own, removed with what it holds.
struct Folder {
    Folder()
    {
        char name[] = "/tmp/brelvix-metrics-XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    // Counts what lies directly in the folder, hidden files included, but not what lies in its
    // subfolders.
    std::size_t Entries() const
    {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
    }
    std::string path;
};

// A file that cannot be opened reads as an empty string, so a check against expected text fails
// rather than throws.
std::string Read(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What promtool says of a metrics file: its lint and parse problems, empty when it passes.
std::string PromtoolProblems(const std::string& path)
{
    const std::string said = path + ".promtool";
    // The status is the raw one from system(): an exit code of 1 shows as 256, and a shell that
    // finds no promtool gives 127, shown as 32512. It is part of the result, so a failure without
    // any output is still not empty.
    const int status = std::system(("promtool check metrics < '" + path + "' > '" + said + "' 2>&1").c_str());
    const std::string problems = Read(said);
    std::remove(said.c_str());
    return status == 0 ? "" : "status " + std::to_string(status) + ": " + problems;
}

IpAddress Ipv4(const char* text)
{
    IpAddress address{};
    address.family = AF_INET;
    inet_pton(AF_INET, text, address.bytes);
    return address;
}

// The file of a run from its tally, as the rooms tell it: promtool passes it whatever the
// domain, and each figure is where its name says.
TEST(MetricsText, FilesOfHostileDomainsPassPromtool)
{
    // The second name is written as two literals because the c of cher is a hex digit and would
    // otherwise be read into the \xBC escape.
    const struct {
        std::string domain, label;
    } cases[] = {
        {"corp.example.com", "corp.example.com"},
        {"b\xC3\xBC" "cher.example", "b\xC3\xBC" "cher.example"},  // UTF-8 that can be shown, as it is
        {"quote\"back\\slash\nline\xff", LabelValueEscape(TraceEscape("quote\"back\\slash\nline\xff"))},  // as the trace has it
        {"", ""},
    };
    Tally tally;
    // The three times fall apart in the buckets: 1.5 ms is past 0.001 but within 0.0025, 4.99 s is
    // within 5, and 2000 s is only in +Inf. Cumulative, that gives 0, 1, 2, 2 and 3, with a sum of
    // 4.99 + 0.0015 + 2000 = 2004.9915.
    tally.Attempt(2453, "NERR_DCNotFound", std::chrono::milliseconds(4990));
    tally.Attempt(2453, "NERR_DCNotFound", std::chrono::microseconds(1500));
    tally.Attempt(2453, "NERR_DCNotFound", std::chrono::seconds(2000));  // past every bucket
    const IpAddress controller = Ipv4("127.0.0.21"), wins = Ipv4("127.0.0.22");
    // One ping may take several datagrams: here two are sent and one fails to go out, yet the ping
    // counts once. No reply is tallied, and the file must still show replies as 0.
    tally.PingStarted(controller);
    tally.PingSent(controller);
    tally.PingNotSent(controller, EPERM);
    tally.PingSent(controller);
    tally.PingRefused(controller, ECONNREFUSED);
    const DnsServer dns{Ipv4("127.0.0.26"), 5353};
    // Three messages are sent, two are answered with codes 0 and 5, written NOERROR and REFUSED,
    // and one stays silent.
    for (int i = 0; i < 3; ++i)
        tally.DnsSent(dns);
    tally.DnsResponse(dns, 0, std::chrono::milliseconds(1));
    tally.DnsResponse(dns, 5, std::chrono::milliseconds(1));
    tally.DnsUnanswered(dns);
    tally.NameQueryStarted(wins);
    tally.NameQuerySent(wins);
    tally.NameQueryUnanswered(wins);
    Folder folder;
    for (const auto& c : cases) {
        const std::string text = MetricsText(tally, {c.domain, 1798939495.25, 1798939500.5});
        const std::string path = folder.path + "/brelvix.prom";
        // Must end the test on failure, or promtool would go on to read the file of the case
        // before.
        ASSERT_EQ(ReplaceFile(path, text), 0);
        EXPECT_EQ(PromtoolProblems(path), "") << text;
        const std::string domain = "domain=\"" + c.label + "\"";
        // Each line is looked up as plain text, so the order of labels counts, and the closing
        // newline keeps a 3 from matching 30. The NERR_Success line is expected at 0 although no
        // attempt ended so.
        for (const std::string& line :
             {"brelvix_attempts_total{" + domain + ",status=\"0\",status_name=\"NERR_Success\"} 0\n",
              "brelvix_attempts_total{" + domain + ",status=\"2453\",status_name=\"NERR_DCNotFound\"} 3\n",
              "brelvix_attempt_duration_seconds_bucket{" + domain + ",le=\"0.001\"} 0\n",
              "brelvix_attempt_duration_seconds_bucket{" + domain + ",le=\"0.0025\"} 1\n",
              "brelvix_attempt_duration_seconds_bucket{" + domain + ",le=\"5\"} 2\n",
              "brelvix_attempt_duration_seconds_bucket{" + domain + ",le=\"1000\"} 2\n",
              "brelvix_attempt_duration_seconds_bucket{" + domain + ",le=\"+Inf\"} 3\n",
              "brelvix_attempt_duration_seconds_sum{" + domain + "} 2004.9915\n",
              "brelvix_attempt_duration_seconds_count{" + domain + "} 3\n",
              "brelvix_run_start_timestamp_seconds{" + domain + "} 1798939495.25\n",
              "brelvix_run_end_timestamp_seconds{" + domain + "} 1798939500.5\n",
              "brelvix_controller_pings_total{address=\"127.0.0.21\"," + domain + "} 1\n",
              "brelvix_controller_datagrams_sent_total{address=\"127.0.0.21\"," + domain + "} 2\n",
              "brelvix_controller_datagrams_not_sent_total{address=\"127.0.0.21\"," + domain + ",error=\"EPERM\"} 1\n",
              "brelvix_controller_refusals_total{address=\"127.0.0.21\"," + domain + ",error=\"ECONNREFUSED\"} 1\n",
              "brelvix_controller_replies_total{address=\"127.0.0.21\"," + domain + "} 0\n",
              "brelvix_dns_server_messages_sent_total{server=\"127.0.0.26#5353\"," + domain + "} 3\n",
              "brelvix_dns_server_responses_total{server=\"127.0.0.26#5353\"," + domain + ",rcode=\"NOERROR\"} 1\n",
              "brelvix_dns_server_responses_total{server=\"127.0.0.26#5353\"," + domain + ",rcode=\"REFUSED\"} 1\n",
              "brelvix_dns_server_silent_tries_total{server=\"127.0.0.26#5353\"," + domain + "} 1\n",
              "brelvix_nbns_server_datagrams_sent_total{server=\"127.0.0.22\"," + domain + "} 1\n",
              "brelvix_nbns_server_silent_total{server=\"127.0.0.22\"," + domain + "} 1\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // While the run goes on: no end, and so nothing an alert takes for a finished run.
    EXPECT_EQ(MetricsText(tally, {"corp.example.com", 1798939495.25, std::nullopt}).find("brelvix_run_end"),
              std::string::npos);
}

TEST(ReplaceFile, ReplacesTheFileWholeReadableByAllWhateverTheUmask)
{
    Folder folder;
    const std::string path = folder.path + "/brelvix.prom";
    std::ofstream(path) << "the last run's file\n";
    // The old file is private, so neither its text nor its mode may carry over to the new one.
    chmod(path.c_str(), 0600);
    // Under this umask a file created with 0644 would come out as 0600. The old mask is put back
    // before the first assertion that could leave the test.
    const mode_t umaskWas = umask(077);
    const int replaced = ReplaceFile(path, "new text\n");
    umask(umaskWas);
    ASSERT_EQ(replaced, 0);
    EXPECT_EQ(Read(path), "new text\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(folder.Entries(), 1u);  // no temporary file left beside it

    // A name in the working folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(folder.path.c_str()), 0);
    // This name has no slash and so no folder part. The result is read by its full path once the
    // working folder is restored.
    EXPECT_EQ(ReplaceFile("relative.prom", "x 1\n"), 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(Read(folder.path + "/relative.prom"), "x 1\n");
}

TEST(ReplaceFile, AFailureLeavesWhatWasThereAndNoTemporaryFile)
{
    Folder folder;
    // Errors come back as negative errno values.
    EXPECT_EQ(ReplaceFile(folder.path + "/no-such-folder/brelvix.prom", "x 1\n"), -ENOENT);
    // A folder where the file should be: the rename fails and the folder stays as it was.
    const std::string taken = folder.path + "/taken.prom";
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    std::ofstream(taken + "/inside") << "kept\n";
    EXPECT_LT(ReplaceFile(taken, "x 1\n"), 0);
    EXPECT_EQ(Read(taken + "/inside"), "kept\n");
    // Only taken.prom itself is counted, not the file inside it.
    EXPECT_EQ(folder.Entries(), 1u);

    // A file that cannot be written in full, as on a full disk: past the file size limit,
    // set in a child so that the test process keeps its own.
    const std::string path = folder.path + "/brelvix.prom";
    std::ofstream(path) << "the last run's file\n";
    const pid_t child = fork();
    if (child == 0) {
        // 10000 bytes against a limit of 4096 make the write fail partway. By default SIGXFSZ
        // would kill the child at that point; ignored, it lets the write return EFBIG, which
        // ReplaceFile must pass on.
        const rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        // _exit skips the output buffers copied from the parent and the destructor of Folder,
        // which would delete the folder the parent still checks.
        _exit(ReplaceFile(path, std::string(10000, 'x')) == -EFBIG ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(path), "the last run's file\n");
    // The two are taken.prom and brelvix.prom; a half-written temporary file would make a third.
    EXPECT_EQ(folder.Entries(), 2u);
}

}  // namespace
