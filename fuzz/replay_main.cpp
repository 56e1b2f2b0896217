// A plain main for a fuzz target: runs LLVMFuzzerTestOneInput once on each file of the
// folders (or the files) it is given, so the seeds are checked in every test build, with the
// sanitizers where the build has them. A folder with no file fails: it is a lost corpus.
// Usage: TARGET_fuzz FOLDER_OR_FILE...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool Replay(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "replay: cannot read " << file.string() << '\n';
        return false;
    }
    const std::vector<char> text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    // Exactly as many bytes as the input, so a read past its end is one past the allocation.
    const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[text.size()]);
    std::copy(text.begin(), text.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), text.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "Usage: " << argv[0] << " FOLDER_OR_FILE...\n";
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path given = argv[i];
        std::error_code error;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(given, error)) {
            for (std::filesystem::directory_iterator entry(given, error), end;
                 !error && entry != end; entry.increment(error)) {
                std::error_code kind;
                if (entry->is_regular_file(kind))
                    files.push_back(entry->path());
            }
            if (error || files.empty()) {
                std::cerr << "replay: no input in " << given.string() << '\n';
                return 1;
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(given);
        }
        for (const auto& file : files)
            if (!Replay(file))
                return 1;
        std::cout << "replayed " << files.size() << " inputs from " << given.string() << '\n';
    }
    return 0;
}
