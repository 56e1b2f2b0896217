// glibc's own resolver, for the fault suite to hold the tool's waits against: asks res_query
// for one SRV record of NAME, as the system's configuration and RES_OPTIONS say, and exits
// 0 when an answer came, 1 when none did.
// Usage: glibc_query NAME
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

int main(int argc, char** argv)
{
    if (argc != 2 || res_init() != 0)
        return 2;
    unsigned char answer[4096];
    return res_query(argv[1], ns_c_in, ns_t_srv, answer, sizeof answer) >= 0 ? 0 : 1;
}
