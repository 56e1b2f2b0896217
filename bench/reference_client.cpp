// The least a PDC lookup can do on the network, as a yardstick for the tool: per attempt,
// the SRV query, the A and AAAA queries for its target, and one LDAP ping to the first
// address, one after another, with nothing printed. Prints the count, the answered count,
// the seconds in all, and the mean milliseconds of one attempt's DNS part (SRV, A and AAAA)
// and of its ping.
// Usage: reference_client DOMAIN COUNT

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes one BER element. Contents under 128 bytes get a single length byte; longer ones get 0x81
// first, so 200 bytes are announced as 0x81 0xC8. One byte holds the length, so contents must not
// exceed 255 bytes.
Bytes Element(unsigned char tag, const Bytes& contents)
{
    Bytes out = {tag};
    if (contents.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(contents.size()));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Octets(const std::string& text)
{
    return Element(0x04, Bytes(text.begin(), text.end()));
}

Bytes Ping(const std::string& domain)
{
    // An AND filter (0xa0) of two equality matches (0xa3). The NtVer value is four raw bytes,
    // least significant first, so it reads as 0x10000006.
    const Bytes filter = Element(0xa0, Cat({Element(0xa3, Cat({Octets("DnsDomain"), Octets(domain)})),
                                            Element(0xa3, Cat({Octets("NtVer"), Element(0x04, {6, 0, 0, 0x10})}))}));
    // The fields follow the order LDAP fixes for a search request: empty base, base scope, no
    // alias dereferencing, no size or time limit, values wanted, filter, then the attribute list.
    const Bytes search = Element(0x63, Cat({Octets(""), Element(0x0a, {0}), Element(0x0a, {0}),
                                            Element(0x02, {0}), Element(0x02, {0}), Element(0x01, {0}),
                                            filter, Element(0x30, Octets("Netlogon"))}));
    // The message ID is always 1, so one encoded ping serves every attempt.
    return Element(0x30, Cat({Element(0x02, {1}), search}));
}

using Clock = std::chrono::steady_clock;

// Adds its durations to the caller's running totals. An attempt that fails during DNS returns
// before either total is touched.
bool LookUp(res_state state, const std::string& domain, const Bytes& ping, Clock::duration& dnsTime,
            Clock::duration& pingTime)
{
    const auto start = Clock::now();
    unsigned char answer[NS_PACKETSZ * 16];
    int length = res_nquery(state, ("_ldap._tcp.pdc._msdcs." + domain).c_str(), ns_c_in, ns_t_srv,
                            answer, sizeof answer);
    ns_msg message;
    ns_rr record;
    char target[NS_MAXDNAME];
    // SRV data starts with priority, weight and port, two bytes each, so the target name is at
    // offset 6. It may be compressed, hence the bounds of the whole message. Only the first record
    // is used, whatever its priority.
    if (length < 0 || ns_initparse(answer, length, &message) != 0 ||
        ns_parserr(&message, ns_s_an, 0, &record) != 0 ||
        ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record) + 6,
                           target, sizeof target) < 0)
        return false;

    in_addr address{};
    length = res_nquery(state, target, ns_c_in, ns_t_a, answer, sizeof answer);
    if (length < 0 || ns_initparse(answer, length, &message) != 0 ||
        ns_parserr(&message, ns_s_an, 0, &record) != 0 || ns_rr_rdlen(record) != 4)
        return false;
    // The record points into the answer buffer, which the AAAA query overwrites, so the address is
    // copied out first. It is already in network order.
    std::memcpy(&address, ns_rr_rdata(record), 4);
    // The result is ignored: the query is made only for the time it takes.
    res_nquery(state, target, ns_c_in, ns_t_aaaa, answer, sizeof answer);
    const auto resolved = Clock::now();
    dnsTime += resolved - start;

    sockaddr_in dc{};
    dc.sin_family = AF_INET;
    dc.sin_port = htons(389);
    dc.sin_addr = address;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bool answered = false;
    // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
    // or ports are not received.
    if (connect(fd, reinterpret_cast<sockaddr*>(&dc), sizeof dc) == 0 &&
        send(fd, ping.data(), ping.size(), 0) == static_cast<ssize_t>(ping.size())) {
        pollfd waiting = {fd, POLLIN, 0};
        // Any non-empty datagram within 400 ms counts as an answer; its contents are not decoded.
        answered = poll(&waiting, 1, 400) == 1 && recv(fd, answer, sizeof answer, 0) > 0;
    }
    close(fd);
    pingTime += Clock::now() - resolved;
    return answered;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string domain = argv[1];
    const long count = std::atol(argv[2]);
    const Bytes ping = Ping(domain);
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    // One resolver state serves all attempts, and setting it up stays outside the measured time.
    if (res_ninit(&state) != 0)
        return 1;
    long answered = 0;
    Clock::duration dnsTime{}, pingTime{};
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i)
        answered += LookUp(&state, domain, ping, dnsTime, pingTime);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    res_nclose(&state);
    const auto meanMs = [count](Clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(count);
    };
    std::printf("%ld %ld %.3f %.3f %.3f\n", count, answered, seconds, meanMs(dnsTime), meanMs(pingTime));
    // Succeeds only when every attempt was answered.
    return answered == count ? 0 : 1;
}
