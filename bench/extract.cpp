// Unpacks one archive with the shell's extraction engine, archives compressed as a whole decoded
// (as a bundle with FoyerCompressedArchives has them), and prints the time it took:
//
//     bench_extract [--threads N] ARCHIVE DESTINATION
//
// extraction.py times it around the process, as it times bsdtar.

#include "Installer/ArchiveManager.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    unsigned threads = 0;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--threads") {
        threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        first = 3;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: bench_extract [--threads N] ARCHIVE DESTINATION\n");
        return 2;
    }
    Foyer::ArchiveManager::setDecompressesArchives(true);
    auto* engine = Foyer::ArchiveManager::sharedInstance();
    if (!engine)
        return 1;
    auto started = std::chrono::steady_clock::now();
    std::string failure;
    bool succeeded = engine->extractArchive(argv[first], argv[first + 1], nullptr, &failure, nullptr, threads);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (!succeeded) {
        std::fprintf(stderr, "bench_extract: %s\n", failure.c_str());
        return 1;
    }
    std::printf("%.3f\n", elapsed.count());
    return 0;
}
