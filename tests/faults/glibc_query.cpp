// glibc's own resolver, for the fault suite to hold the tool's tries against: asks res_query
// for one SRV record of NAME, or with --addresses getaddrinfo for NAME's addresses of any
// family (AF_UNSPEC: its A and AAAA queries together, as applications ask), or with --locate
// res_search for NAME's SRV records and then getaddrinfo for the first one's target (what an
// application that locates a service by its SRV record does), COUNT times (default once) in
// this one process, as the system's configuration, LOCALDOMAIN and RES_OPTIONS say.
// Prints "answered" or "unanswered" for each, and exits 0 when every one was answered, 1
// when one was not.
// Usage: glibc_query [--addresses|--locate] NAME [COUNT]
#include <arpa/nameser.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>

namespace {

enum class Ask { srv, addresses, locate };

bool AddressesAnswered(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry an address
    addrinfo* found = nullptr;
    const int status = getaddrinfo(name, nullptr, &hints, &found);
    if (status == 0)
        freeaddrinfo(found);
    return status == 0;
}

// The target of the first SRV record of a res_search answer; empty when there is none.
std::string FirstTarget(const unsigned char* answer, int length)
{
    ns_msg message;
    if (ns_initparse(answer, length, &message) != 0)
        return "";
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv ||
            ns_rr_rdlen(record) < 7)
            continue;
        char target[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record) + 6, target,
                               sizeof target) < 0)
            return "";
        return target;
    }
    return "";
}

bool Answered(const char* name, Ask ask)
{
    if (ask == Ask::locate) {
        unsigned char answer[65536];
        const int length = res_search(name, ns_c_in, ns_t_srv, answer, sizeof answer);
        const std::string target = length > 0 ? FirstTarget(answer, length) : "";
        return !target.empty() && AddressesAnswered(target.c_str());
    }
    if (ask == Ask::srv) {
        unsigned char answer[4096];
        return res_query(name, ns_c_in, ns_t_srv, answer, sizeof answer) >= 0;
    }
    return AddressesAnswered(name);
}

}  // namespace

int main(int argc, char** argv)
{
    Ask ask = Ask::srv;
    if (argc > 1 && (std::strcmp(argv[1], "--addresses") == 0 || std::strcmp(argv[1], "--locate") == 0)) {
        ask = std::strcmp(argv[1], "--addresses") == 0 ? Ask::addresses : Ask::locate;
        ++argv;
        --argc;
    }
    if (argc < 2 || argc > 3 || res_init() != 0)
        return 2;
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    int status = 0;
    for (long i = 0; i < count; ++i) {
        const bool answered = Answered(argv[1], ask);
        std::printf("%s\n", answered ? "answered" : "unanswered");
        std::fflush(stdout);
        status = answered ? status : 1;
    }
    return status;
}
