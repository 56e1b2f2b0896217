// The NetBIOS name service side of the locator: names, the query, the response, against what
// nmblookup sent and a Samba DC answered; where the queries go.

#include "locator/nbns.h"
#include "locator/nbns_targets.h"
#include "support/config_files.h"
#include "support/fixtures.h"
#include "support/wire.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <unistd.h>

namespace {

using nbns::Ipv4Address;

// ASSERT macros return void and cannot be used in a function with a result, so a refused name is
// recorded with EXPECT_TRUE and replaced by a value-initialised Name. The caller goes on, and its
// later failures may only follow from this one.
nbns::Name NameOf(const std::string& flatName, std::uint8_t suffix = nbns::domainMasterBrowser)
{
    const auto name = nbns::NetbiosName(flatName, suffix);
    EXPECT_TRUE(name) << flatName;
    return name.value_or(nbns::Name{});
}

std::uint16_t TransactionId(const Bytes& message)
{
    // The ID is the first two bytes, high byte first: 0x6e, 0xe5 gives 0x6ee5. at() throws on a
    // shorter message, which fails the test instead of reading out of bounds.
    return static_cast<std::uint16_t>(message.at(0) << 8 | message.at(1));
}

std::vector<Ipv4Address> Parse(const Bytes& message, std::uint16_t id, const nbns::Name& name)
{
    return nbns::ParseNameQueryResponse(message.data(), message.size(), id, name);
}

TEST(NetbiosName, PadsAndUpperCasesFlatNames)
{
    // An accepted name is 16 bytes: the flat name in upper case, padded with spaces to 15, then
    // the suffix. CORPNET has 7 letters, so 8 spaces stand before 0x1b. The NUL suffix is appended
    // as a char, and the name with a NUL inside is given its length, because a std::string made
    // from a plain literal ends at the first NUL.
    const struct {
        std::string flatName;
        std::uint8_t suffix;
        std::string expected;  // empty: refused
    } cases[] = {
        {"CORPNET", 0x1b, "CORPNET        \x1b"},
        {"corpNet", 0x1b, "CORPNET        \x1b"},
        {"c", 0x1c, std::string("C              \x1c")},
        {"BrelvixTestCorp", 0x1b, "BRELVIXTESTCORP\x1b"},
        {"MY CORP", 0x1b, "MY CORP        \x1b"},      // NT 4 domains may hold spaces
        {"CORP-1!@#$%^&()", 0x00, std::string("CORP-1!@#$%^&()") + '\0'},
        {"", 0x1b, ""},
        {"BRELVIXTESTCORPS", 0x1b, ""},                // 16 bytes
        {"CORP ", 0x1b, ""},                           // lost in the padding
        {"corp.example", 0x1b, ""},                    // a DNS name
        {"caf\xc3\xa9", 0x1b, ""},                     // not ASCII
        {"CORP\x7f", 0x1b, ""},
        {"CORP\t", 0x1b, ""},
        {std::string("CO\0RP", 5), 0x1b, ""},
    };
    for (const auto& c : cases) {
        const auto name = nbns::NetbiosName(c.flatName, c.suffix);
        if (c.expected.empty()) {
            EXPECT_FALSE(name) << c.flatName;
            continue;
        }
        ASSERT_TRUE(name) << c.flatName;
        EXPECT_EQ(std::string(name->begin(), name->end()), c.expected) << c.flatName;
    }
    // Each character stands between CORP and NET, so a refusal comes neither from its place at an
    // end nor from the length, which is 8.
    for (const char forbidden : std::string("\\/:*?\"<>|"))
        EXPECT_FALSE(nbns::NetbiosName(std::string("CORP") + forbidden + "NET", 0x1b)) << forbidden;
}

TEST(BuildNameQuery, MatchesTheCapturedQueries)
{
    // nmblookup -U 127.0.0.11 --recursion 'NAME#1b', and -B 192.0.2.255 (RD and B set):
    // typed as the capture's file name says, asked here as flatName.
    const struct {
        const char* fixture;
        const char* flatName;
        nbns::QueryTo to;
    } rows[] = {
        {"nbns-query-corpnet.hex", "CORPNET", nbns::QueryTo::winsServer},
        {"nbns-query-corpnet-lower-case.hex", "corpnet", nbns::QueryTo::winsServer},
        {"nbns-query-15-bytes.hex", "BrelvixTestCorp", nbns::QueryTo::winsServer},
        {"nbns-query-short.hex", "c", nbns::QueryTo::winsServer},
        {"nbns-broadcast-query-corpnet.hex", "Corpnet", nbns::QueryTo::broadcast},
    };
    for (const auto& row : rows) {
        // The 50 bytes are a 12-byte header, a 34-byte name (a length byte, 32 letters for the 16
        // name bytes, a final zero) and 2 bytes each of type and class.
        const Bytes captured = HexFixture(row.fixture);
        ASSERT_EQ(captured.size(), 50u) << row.fixture;
        // The ID is taken from the capture, as the sender chose it; the other 48 bytes must come
        // out of BuildNameQuery as captured.
        EXPECT_EQ(nbns::BuildNameQuery(TransactionId(captured), NameOf(row.flatName), row.to),
                  captured)
            << row.fixture;
    }
}

TEST(ParseNameQueryResponse, ReadsTheDcsAnswers)
{
    const Bytes unicast = HexFixture("nbns-response-corpnet.hex");
    EXPECT_EQ(Parse(unicast, TransactionId(unicast), NameOf("CORPNET")),
              (std::vector<Ipv4Address>{{127, 0, 0, 11}}));
    const Bytes broadcast = HexFixture("nbns-broadcast-response-corpnet.hex");
    EXPECT_EQ(Parse(broadcast, TransactionId(broadcast), NameOf("corpnet")),
              (std::vector<Ipv4Address>{{192, 0, 2, 11}}));
}

TEST(ParseNameQueryResponse, RefusesOtherIdsNamesRequestsAndNegativeAnswers)
{
    const Bytes response = HexFixture("nbns-response-corpnet.hex");
    const std::uint16_t id = TransactionId(response);
    const nbns::Name corpnet = NameOf("CORPNET");
    // For an ID of 0x6ee5 the three are 0x6ee6, 0xeee5 and 0xe56e: the next number, the top bit
    // flipped, the bytes swapped. The last catches an ID compared in the wrong byte order.
    for (const std::uint16_t otherId : {std::uint16_t(id + 1), std::uint16_t(id ^ 0x8000),
                                        std::uint16_t(id >> 8 | id << 8)})
        EXPECT_TRUE(Parse(response, otherId, corpnet).empty()) << otherId;
    for (const nbns::Name& other : {NameOf("CORPNET", 0x1c), NameOf("CORPNET", 0x00),
                                    NameOf("CORPNE"), NameOf("PDC7")})
        EXPECT_TRUE(Parse(response, id, other).empty());

    // The DC's real answer for the group name CORPNET<1c>: right only for that name.
    const Bytes groupAnswer = HexFixture("nbns-response-corpnet-1c.hex");
    EXPECT_TRUE(Parse(groupAnswer, TransactionId(groupAnswer), corpnet).empty());
    // The same bytes are taken when the suffix asked for is 0x1c, which shows that the refusal
    // above came from the suffix and not from a message the parser cannot read.
    EXPECT_EQ(Parse(groupAnswer, TransactionId(groupAnswer), NameOf("CORPNET", 0x1c)).size(), 1u);

    // A query is no answer, even for its own ID and name.
    const Bytes query = HexFixture("nbns-query-corpnet.hex");
    EXPECT_TRUE(Parse(query, TransactionId(query), corpnet).empty());

    // What a Samba WINS server answered for a name no one holds: RCODE 3, a NULL record.
    const Bytes negative = HexFixture("nbns-negative-response.hex");
    EXPECT_TRUE(Parse(negative, TransactionId(negative), NameOf("NOSUCHNET")).empty());
}

TEST(ParseNameQueryResponse, RefusesEveryTruncation)
{
    const Bytes response = HexFixture("nbns-response-corpnet.hex");
    const nbns::Name corpnet = NameOf("CORPNET");
    for (std::size_t size = 0; size < response.size(); ++size) {
        // A copy of exactly size bytes, so that a read past the cut leaves the buffer, where a
        // memory checker can see it. Passing the whole buffer with a smaller size would hide such
        // a read.
        const Bytes cut(response.begin(), response.begin() + static_cast<long>(size));
        // The ID comes from the whole response, since TransactionId would throw on a cut of 0 or 1
        // bytes.
        EXPECT_TRUE(Parse(cut, TransactionId(response), corpnet).empty()) << size;
    }
}

using wire::nbns::Response;

TEST(ParseNameQueryResponse, ChecksEveryField)
{
    // The rows below rest on this: the default Response is the captured answer byte for byte, so a
    // refusal comes from the row's own change and not from a slip in the builder. If it fails, the
    // rows prove nothing, hence ASSERT.
    ASSERT_EQ(Response{}.Encode(), HexFixture("nbns-response-corpnet.hex"));
    const std::vector<Ipv4Address> dc = {{127, 0, 0, 11}};
    const auto change = [](auto edit) {
        Response response;
        edit(response);
        return response;
    };
    // A bad record gives no address at all, not a partial list. An entry takes 6 bytes, 2 of flags
    // and 4 of address: data lengths of 0 and 5 are refused, 6 gives one address and 12 gives two,
    // in the order sent.
    const struct {
        const char* what;
        Response response;
        std::vector<Ipv4Address> expected;
    } cases[] = {
        {"as captured", Response{}, dc},
        {"no response bit", change([](Response& r) { r.flags = 0x0580; }), {}},
        {"registration opcode", change([](Response& r) { r.flags = 0xad80; }), {}},
        {"WACK opcode", change([](Response& r) { r.flags = 0xbc00; }), {}},
        {"RCODE 3, name error", change([](Response& r) { r.flags = 0x8583; }), {}},
        {"RCODE 6, active error", change([](Response& r) { r.flags = 0x8586; }), {}},
        {"no answer", change([](Response& r) { r.answers = 0; }), {}},
        {"two answers counted", change([](Response& r) { r.answers = 2; }), {}},
        {"NBSTAT record", change([](Response& r) { r.type = 0x0021; }), {}},
        {"NULL record", change([](Response& r) { r.type = 0x000a; }), {}},
        {"class 2", change([](Response& r) { r.recordClass = 2; }), {}},
        {"no address", change([](Response& r) { r.rdata.clear(); }), {}},
        {"RDLENGTH 5", change([](Response& r) { r.rdata.pop_back(); }), {}},
        {"RDLENGTH past the end", change([](Response& r) { r.rdLength = 12; }), {}},
        {"two addresses",
         change([](Response& r) { r.rdata.insert(r.rdata.end(), {0x40, 0x00, 10, 1, 2, 3}); }),
         {{127, 0, 0, 11}, {10, 1, 2, 3}}},
        {"bytes after the answer", change([](Response& r) {
             // The length is held at 6 while rdata grows by four bytes, so these lie after the
             // record. They look like the start of another one, but the parser stops at the record
             // that is counted.
             r.rdLength = 6;
             r.rdata.insert(r.rdata.end(), {0xc0, 12, 0x00, 0x20});
         }), dc},
        {"a scope", change([](Response& r) {
             // The last byte is the zero that ends the name. Turned into a length of 4 and
             // followed by "test" and a new zero, it puts the name in a scope, and the name asked
             // for has none.
             r.answerName.back() = 4;
             r.answerName.insert(r.answerName.end(), {'t', 'e', 's', 't', 0});
         }), {}},
        {"the question echoed, answer name a pointer to it", change([](Response& r) {
             // The question's name starts right after the 12-byte header, so this pointer leads
             // from offset 50 back to 12, to the name asked for. It is taken because its target
             // lies before it.
             r.questions = 1;
             r.question = wire::nbns::Question("CORPNET", 0x1b);
             r.answerName = {0xc0, 12};
         }), dc},
        {"the question echoed in full", change([](Response& r) {
             r.questions = 1;
             r.question = wire::nbns::Question("CORPNET", 0x1b);
         }), dc},
        {"the question for another name", change([](Response& r) {
             // The answer's own name is still the right one; only the question has suffix 0x1c.
             // The refusal shows that an echoed question is compared and not just skipped.
             r.questions = 1;
             r.question = wire::nbns::Question("CORPNET", 0x1c);
         }), {}},
        {"two questions counted", change([](Response& r) {
             r.questions = 2;
             r.question = wire::nbns::Question("CORPNET", 0x1b);
         }), {}},
        {"a pointer to itself", change([](Response& r) { r.answerName = {0xc0, 12}; }), {}},
        {"a pointer forward", change([](Response& r) { r.answerName = {0xc0, 14, 0xc0, 12}; }),
         {}},
        {"a loop through a label", change([](Response& r) { r.answerName = {1, 'A', 0xc0, 12}; }),
         {}},
        {"label type 0x80, its low bits the label's length",
         change([](Response& r) { r.answerName[0] = 0x80 | 32; }), {}},
        {"label type 0x40, its low bits the label's length",
         change([](Response& r) { r.answerName[0] = 0x40 | 32; }), {}},
        // Each pointer is checked against the run of labels it stands in, not the first;
        // the header's last two counts, passed over, may hold pointers.
        {"a pointer forward of its own run, to the question", change([](Response& r) {
             // The answer name at offset 50 points back to 8, and the bytes there point on to 12,
             // where the right name stands. As 12 is below 50, a check against the first run alone
             // would accept this. The second pointer stands at 8, though, and 12 is not before 8.
             r.questions = 1;
             r.question = wire::nbns::Question("CORPNET", 0x1b);
             r.authorities = 0xc00c;  // at offset 8, to the question at 12
             r.answerName = {0xc0, 8};
         }), {}},
        {"two pointers aimed at each other, in the header", change([](Response& r) {
             // Without a question the answer name starts at 12. It points to 8, 8 points to 10 and
             // 10 points back to 8. Both targets are below 12, so a check against the answer's own
             // offset would go round for ever; the rule for each run ends it at the step from 8 to
             // 10.
             r.authorities = 0xc00a;  // at offset 8, to offset 10
             r.additionals = 0xc008;  // at offset 10, back to 8
             r.answerName = {0xc0, 8};
         }), {}},
    };
    for (const auto& c : cases) {
        const Bytes wire = c.response.Encode();
        EXPECT_EQ(Parse(wire, c.response.id, NameOf("CORPNET")), c.expected) << c.what;
    }
    // The echoed question and a pointer to it, cut inside the pointer and after it.
    const Bytes pointing = change([](Response& r) {
                               r.questions = 1;
                               r.question = wire::nbns::Question("CORPNET", 0x1b);
                               r.answerName = {0xc0, 12};
                           }).Encode();
    // The header takes 12 bytes and the question 38, so the pointer's bytes are at 50 and 51. At
    // size 51 its second byte is missing; at 52 it leads to the right name, but the record's type
    // and the fields after it are missing.
    for (const std::size_t size : {12u + 38u + 1u, 12u + 38u + 2u})
        EXPECT_TRUE(Parse(Bytes(pointing.begin(), pointing.begin() + static_cast<long>(size)),
                          0x6ee5, NameOf("CORPNET"))
                        .empty())
            << size;
}

TEST(NextQuerySendDue, ThreeSendsAQuarterSecondApart)
{
    using std::chrono::milliseconds;
    // The argument is the number of sends already made, and the result is when the next is due,
    // counted from the first. An empty result means no further send, and a negative count gives
    // that too.
    EXPECT_EQ(nbns::NextQuerySendDue(0), milliseconds(0));
    EXPECT_EQ(nbns::NextQuerySendDue(1), milliseconds(250));
    EXPECT_EQ(nbns::NextQuerySendDue(2), milliseconds(500));
    EXPECT_FALSE(nbns::NextQuerySendDue(3));
    EXPECT_FALSE(nbns::NextQuerySendDue(-1));
    // The last send still gets as long as the others to be answered, all within a second.
    EXPECT_EQ(nbns::queryListenTime, milliseconds(750));
}

// The WINS servers of smb.conf text that includes nothing.
std::vector<Ipv4Address> WinsServersOf(const std::string& smbConf)
{
    // A text that GlobalParameters refuses becomes an empty list, the same as a text that names no
    // server, so the rows expecting {} do not tell the two apart.
    const auto globals = smb_conf::GlobalParameters(smbConf, MemoryConfigFiles());
    return globals ? nbns::WinsServersOf(*globals) : std::vector<Ipv4Address>{};
}

TEST(WinsServersOf, ReadsSmbConfAsSambaDoes)
{
    // Each case as Samba 4.17's testparm reads the `wins server` parameter of that text.
    const std::vector<Ipv4Address> one = {{192, 0, 2, 11}};
    const std::vector<Ipv4Address> two = {{192, 0, 2, 11}, {198, 51, 100, 7}};
    const struct {
        const char* text;
        // A backslash at the end of a line, even with a blank after it, joins the next line on, so
        // a section header, a parameter or an address may be split in two. Comment lines are the
        // exception.
        std::vector<Ipv4Address> expected;
    } cases[] = {
        {"[global]\n\twins server = 192.0.2.11\n", one},
        {"[global]\nWINS Server=192.0.2.11\n", one},
        {"[global]\nwinsserver = 192.0.2.11\n", one},
        {"[global]\nw i n s s e r v e r = 192.0.2.11\n", one},
        {"[global]\nwins_server = 192.0.2.11\n", {}},
        {"wins server = 192.0.2.11\n[share]\npath = /tmp\n", one},  // before any section
        {"[share]\nwins server = 192.0.2.11\n", {}},
        {"[global]\n[homes]\nwins server = 192.0.2.11\n", {}},
        {"[ GLOBAL ]\nwins server = 192.0.2.11\n", one},
        {"[globals]\nwins server = 192.0.2.11\n", one},
        {"[glo bal] trailing text\nwins server = 192.0.2.11\n", one},
        {"[ ]\nwins server = 192.0.2.11\n", {}},  // a share named " "
        {"[share]\n[global]\nwins server = 192.0.2.11\n", one},
        {"[global]\r\nwins server = 192.0.2.11\r\n", one},
        {"[global]\nwins server = 192.0.2.11, 198.51.100.7\n", two},
        {"[global]\nwins server = 192.0.2.11;198.51.100.7\n", two},
        {"[global]\nwins server = ,,192.0.2.11\t198.51.100.7,,\n", two},
        {"[global]\nwins server = a:192.0.2.11 b:198.51.100.7 c:192.0.2.11\n", two},
        {"[global]\nwins server = a:b:192.0.2.11 198.51.100.7\n", {{198, 51, 100, 7}}},
        {"[global]\nwins server = \"192.0.2.11\" 198.\"51\".100.7\n", two},
        {"[global]\nwins server = \"192.0.2.11 198.51.100.7\"\n", {}},  // one entry
        {"[global]\nwins server = 198.51.100.7 \"192.0.2.11\n",  // a quote left open
         {{198, 51, 100, 7}, {192, 0, 2, 11}}},
        {"[global]\nwins server = wins.example.test 0.0.0.0 255.255.255.255 1.2.3 "
         "192.0.2.256 192.0.2.11\n",
         one},
        {"[global]\nwins server = 192.0.2.11 ; 198.51.100.7\n", two},  // ';' parts entries
        {"[global]\nwins server = 192.0.2.11#x\n", {}},
        {"[global]\n; wins server = 192.0.2.11\n  # wins server = 198.51.100.7\n", {}},
        {"[global]\n; a comment \\\nwins server = 192.0.2.11\n", one},  // does not go on
        {"[global]\nwins server = 192.0.2.11 \\ \n  198.51.100.7\n", two},
        {"[global]\nwins server \\\n = 192.0.2.11\n", one},
        {"[glo\\\nbal]\nwins server = 192.0.2.11\n", one},
        {"[global]\nwins server = 192.0.2.11\\\n\\\n98.51.100.7\n", {}},  // 192.0.2.1198...
        {"[global]\nwins server = 192.0.2.11 \\\n#198.51.100.7\n", one},  // '#' not first
        {"[global]\nwins server = 192.0.2.11\\", {}},  // no next line: the '\' stays
        {"[global]\n\\\n\nwins server = 192.0.2.11\n", one},  // a line of '\' alone, then empty
        {"[global]\n  \\\n \t\nwins server = 192.0.2.11\n", one},
        {"[global]\nwins server = 192.0.2.11\n\\\n", one},  // '\' alone on the last line
        {"[global]\nwins server = 192.0.2.11\\\n", one},
        {"[global]\nwins server = 198.51.100.7\nwins server = 192.0.2.11\n", one},
        {"[global]\nwins server = 198.51.100.7\nwins server =\n", {}},
        {"[global]\nwins server = 192.0.2.11\n[printers]\n[global]\nwins server = 198.51.100.7\n",
         {{198, 51, 100, 7}}},
        {"[global]\nwins server 192.0.2.11\n", {}},  // no '=': passed over
        {"[global]\nwins server 198.51.100.7\nwins server = 192.0.2.11\n", one},
        // Texts Samba refuses to load.
        {"[global]\nwins server = 192.0.2.11\n[share\n", {}},
        {"[global]\nwins server = 192.0.2.11\n[]\n", {}},
        {"[global]\nwins server = 192.0.2.11\n = 198.51.100.7\n", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinsServersOf(c.text), c.expected) << c.text;
}

TEST(ConfiguredWinsServers, ReadsTheFileAndTakesAMissingOneForNone)
{
    // mkstemp replaces the X's in place, so the path must be a writable array. It also opens the
    // file; that descriptor is not needed, because the stream below opens the file again by name.
    char path[] = "/tmp/brelvix-smb-conf.XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    // The stream is a temporary that is destroyed at the end of the statement, so the text is
    // flushed and the file closed before it is read.
    std::ofstream(path) << "[global]\n   workgroup = CORPNET\n   wins server = 192.0.2.11\n";
    const SystemConfigFiles files;
    // EXPECT, not ASSERT, so that a failure still reaches the remove below and leaves no file
    // behind.
    EXPECT_EQ(nbns::ConfiguredWinsServers(files, path), (std::vector<Ipv4Address>{{192, 0, 2, 11}}));
    std::remove(path);
    // The same files object is asked again after the removal, so a text kept from the first read
    // would show here.
    EXPECT_TRUE(nbns::ConfiguredWinsServers(files, path).empty());
    EXPECT_TRUE(nbns::ConfiguredWinsServers(files, "/tmp").empty());
}

TEST(ConfiguredWinsServers, FollowsIncludes)
{
    // The included file has no section header, yet its line counts for [global], because the
    // include stands in that section. It is read at the include line, after the first value, and
    // so replaces 198.51.100.7.
    const MemoryConfigFiles files =
        MemoryConfigFiles()
            .File(smb_conf::path, "[global]\nwins server = 198.51.100.7\ninclude = /etc/samba/wins.conf\n")
            .File("/etc/samba/wins.conf", "wins server = 192.0.2.11\n");
    EXPECT_EQ(nbns::ConfiguredWinsServers(files), (std::vector<Ipv4Address>{{192, 0, 2, 11}}));
    // The registry's globals may name others: none are known.
    const MemoryConfigFiles registry =
        MemoryConfigFiles().File(smb_conf::path, "[global]\nwins server = 192.0.2.11\ninclude = registry\n");
    // The server set before the include is given up as well, not kept as a likely answer.
    EXPECT_TRUE(nbns::ConfiguredWinsServers(registry).empty());
}

TEST(BroadcastAddresses, OnlyUpNonLoopbackInterfacesThatBroadcast)
{
    const unsigned up = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    const std::vector<nbns::InterfaceAddress> addresses = {
        {IFF_UP | IFF_LOOPBACK | IFF_RUNNING, std::nullopt},                // lo
        {up, Ipv4Address{192, 0, 2, 255}},                                   // eth0
        {IFF_BROADCAST | IFF_MULTICAST, Ipv4Address{198, 51, 100, 255}},     // down
        {IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, std::nullopt},              // a tunnel
        {IFF_UP | IFF_LOOPBACK | IFF_BROADCAST, Ipv4Address{127, 255, 255, 255}},
        {up, std::nullopt},                                                  // a /32, say
        {up, Ipv4Address{0, 0, 0, 0}},
        {up, Ipv4Address{10, 1, 255, 255}},                                  // eth1
        {up, Ipv4Address{192, 0, 2, 255}},                                   // eth0 again
        {up & ~IFF_RUNNING, Ipv4Address{203, 0, 113, 255}},                  // up, no carrier
    };
    EXPECT_EQ(nbns::BroadcastAddresses(addresses),
              (std::vector<Ipv4Address>{{192, 0, 2, 255}, {10, 1, 255, 255}, {203, 0, 113, 255}}));
}

}  // namespace
