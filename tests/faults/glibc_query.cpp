// glibc's own resolver, for the fault suite to hold the tool's tries against: asks res_query
// for one SRV record of NAME, or with --addresses getaddrinfo for NAME's addresses of any
// family (AF_UNSPEC: its A and AAAA queries together, as applications ask), COUNT times
// (default once) in this one process, as the system's configuration and RES_OPTIONS say.
// Prints "answered" or "unanswered" for each, and exits 0 when every one was answered, 1
// when one was not.
// Usage: glibc_query [--addresses] NAME [COUNT]
#include <arpa/nameser.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

namespace {

bool Answered(const char* name, bool addresses)
{
    if (!addresses) {
        unsigned char answer[4096];
        return res_query(name, ns_c_in, ns_t_srv, answer, sizeof answer) >= 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry an address
    addrinfo* found = nullptr;
    const int status = getaddrinfo(name, nullptr, &hints, &found);
    if (status == 0)
        freeaddrinfo(found);
    return status == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool addresses = argc > 1 && std::strcmp(argv[1], "--addresses") == 0;
    argv += addresses ? 1 : 0;
    argc -= addresses ? 1 : 0;
    if (argc < 2 || argc > 3 || res_init() != 0)
        return 2;
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    int status = 0;
    for (long i = 0; i < count; ++i) {
        const bool answered = Answered(argv[1], addresses);
        std::printf("%s\n", answered ? "answered" : "unanswered");
        std::fflush(stdout);
        status = answered ? status : 1;
    }
    return status;
}
