// Fuzzes the settings reader: any file content reads as values or defaults.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/settings.h"
#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once per process; the pid keeps fuzzer processes running side by side from overwriting
    // each other's file.
    static const std::string path = "/tmp/miniaro-fuzz-settings-" + std::to_string(getpid()) + ".ini";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    TIniFile ini(path);
    TJobSettings s;
    ReadJobSettings(ini, s);
    int v;
    // The same bytes, embedded NULs included, also go straight to the integer parser; its result
    // is not checked.
    ParseProfileInteger(std::string(reinterpret_cast<const char*>(data), size), v);
    return 0;
}
