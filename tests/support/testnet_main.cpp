// The main of a test program whose cases must run inside tests/env/testnet.sh: run by
// ctest one case at a time (gtest_discover_tests), it enters a network of its own for that
// case, so cases run side by side without sharing addresses, servers or /etc files.
#include "support/testnet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    // testnet.sh sets BRELVIX_TEST_RESOLV_CONF for what it runs: outside it, enter it.
    if (!listing && Env("BRELVIX_TEST_RESOLV_CONF").empty()) {
        for (const char* variable : {BRELVIX_TEST_ENVIRONMENT})
            putenv(const_cast<char*>(variable));
        std::vector<char*> command = {const_cast<char*>(BRELVIX_TESTNET), const_cast<char*>("--")};
        command.insert(command.end(), argv, argv + argc);
        command.push_back(nullptr);
        execv(command[0], command.data());
        std::perror(BRELVIX_TESTNET);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
