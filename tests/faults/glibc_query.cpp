// glibc's own resolver, for the fault suite to hold the tool's tries against: asks res_query
// for one SRV record of NAME, COUNT times (default once) in this one process, as the system's
// configuration and RES_OPTIONS say. Prints "answered" or "unanswered" for each, and exits 0
// when every one was answered, 1 when one was not.
// Usage: glibc_query NAME [COUNT]
#include <arpa/nameser.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <resolv.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || res_init() != 0)
        return 2;
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    int status = 0;
    for (long i = 0; i < count; ++i) {
        unsigned char answer[4096];
        const bool answered = res_query(argv[1], ns_c_in, ns_t_srv, answer, sizeof answer) >= 0;
        std::printf("%s\n", answered ? "answered" : "unanswered");
        std::fflush(stdout);
        status = answered ? status : 1;
    }
    return status;
}
