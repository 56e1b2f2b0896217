// Brelvix: asks, a given number of times in a row, for the name of a domain's primary
// domain controller, and reports each answer and how the series went.

#include "console_text.h"
#include "platform.h"
#include "text/count.h"
#include "wide_name.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {

const char makerName[] = "Brelvix Project";
const char makerAddress[] = "brelvix@example.org";

void ShowBanner()
{
    std::cerr << "\nBrelvix V01.00.01cpp  " << makerName << " (" << makerAddress << ")"
              << " September 2001\n\n";
}

[[noreturn]] void ShowUsage()
{
    std::cerr << "Usage:\n Brelvix domain count\n\n";
    std::cerr << "   domain        Domain to test\n";
    std::cerr << "   count         Number of times to test\n";
    std::cerr << "\n\n";
    std::cerr << " \n";
    std::cerr << " If you have improvement ideas, bugs, or just wish to say Hi, I\n";
    std::cerr << " receive email 24x7 and read it in a semi-regular timeframe.\n";
    std::cerr << " You can usually find me at " << makerAddress << "\n\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char* argv[])
{
    // Every output operation reaches its channel before it returns.
    std::cout << std::unitbuf;
    std::wcout << std::unitbuf;
    std::cerr.tie(&std::cout);

    ShowBanner();
    if (argc < 3)
        ShowUsage();

    const std::string domainText = argv[1];
    const std::uint32_t runCount = text::ReadCount(argv[2]);
    const bool quietMode = argc > 3;

    const std::time_t startTime = std::time(nullptr);

    std::cerr << "Converting domain name to UNICODE...\n";
    LPWSTR wideName = nullptr;
    ConvertToWide(domainText.c_str(), &wideName);

    std::cerr << "Testing...\n";
    LPBYTE result = nullptr;
    std::uint32_t totalGoods = 0;
    std::uint32_t totalErrors = 0;
    for (std::uint32_t attempt = 0; attempt < runCount; ++attempt) {
        const NET_API_STATUS status = NetGetDCName(nullptr, wideName, &result);
        if (status != NERR_Success) {
            std::cout << attempt << ")Error: " << static_cast<std::uint32_t>(status) << std::endl;
            ++totalErrors;
        } else {
            if (!quietMode)
                std::wcout << attempt << ") " << ConsoleText(reinterpret_cast<LPCWSTR>(result))
                           << std::endl;
            ++totalGoods;
        }
        if (result != nullptr) {
            NetApiBufferFree(result);
            result = nullptr;
        }
    }

    std::free(wideName);

    const int elapsed = static_cast<int>(std::difftime(std::time(nullptr), startTime));
    std::cerr << "\n\nStatistics:" << std::endl;
    std::cerr << "  Total Runs    : " << runCount << std::endl;
    std::cerr << "  Total Goods   : " << totalGoods << std::endl;
    std::cerr << "  Total Errors  : " << totalErrors << std::endl;
    std::cerr << "  Elapsed Time   : " << elapsed << " seconds\n";
    return 0;
}
