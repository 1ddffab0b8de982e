// SPDX-License-Identifier: MIT
// A Windows program that uses statichex.dll the way a programming tool does:
// LoadLibrary on the DLL beside it, GetProcAddress by the plain name
// "GenStaticHexStr", then one call per request of host_requests.h (a few from
// a thread started after the load, a few after unloading and loading the
// DLL again, which runs its start-up once more). For each
// request it writes NAME.result (the result as decimal text and a newline)
// and NAME.out (every byte of the buffer after the call) into the directory
// given as its argument; windows_output_check compares them on Linux with
// what the Linux library gives.
//
// Exit status 0 when the DLL loaded and every file was written; the outputs
// themselves are judged by the checker.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "statichex.h"
#include "windows/host_requests.h"

namespace {

using GenStaticHexStrFn = decltype(&GenStaticHexStr);

bool write_file(const std::string& path, const void* bytes, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::wstring dll_beside_this_program() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return L"statichex.dll";
        if (n < path.size()) {
            std::wstring self(path.data(), n);
            size_t slash = self.find_last_of(L"\\/");
            return (slash == std::wstring::npos ? std::wstring() : self.substr(0, slash + 1)) +
                   L"statichex.dll";
        }
        path.resize(path.size() * 2);
    }
}

bool load(const std::wstring& dll, HMODULE* module, GenStaticHexStrFn* gen) {
    *module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (*module == nullptr) {
        std::fprintf(stderr, "LoadLibrary(statichex.dll) failed: %lu\n", GetLastError());
        return false;
    }
    FARPROC proc = GetProcAddress(*module, "GenStaticHexStr");
    if (proc == nullptr) {
        std::fprintf(stderr, "GetProcAddress(GenStaticHexStr) failed: %lu\n", GetLastError());
        return false;
    }
    // FARPROC is a generic function pointer; the header gives the real type.
    *gen = reinterpret_cast<GenStaticHexStrFn>(reinterpret_cast<void (*)()>(proc));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dll_host OUTPUT_DIRECTORY\n");
        return 2;
    }
    const std::string out_dir = argv[1];
    CreateDirectoryA(out_dir.c_str(), nullptr);

    const std::wstring dll = dll_beside_this_program();
    HMODULE module = nullptr;
    GenStaticHexStrFn gen = nullptr;
    if (!load(dll, &module, &gen)) return 1;

    int failures = 0;
    for (const HostRequest& request : host_requests()) {
        std::vector<char> buffer(host_buffer_size(request), '\0');
        request.bytes.copy(buffer.data(), request.bytes.size());
        char* data = request.null_buffer ? nullptr : buffer.data();
        int32_t result = 0;
        switch (request.call) {
            case HostCall::direct:
                result = gen(data, request.length);
                break;
            case HostCall::on_new_thread: {
                std::thread thread([&] { result = gen(data, request.length); });
                thread.join();
                break;
            }
            case HostCall::after_reload:
                FreeLibrary(module);
                if (!load(dll, &module, &gen)) return 1;
                result = gen(data, request.length);
                break;
        }

        const std::string stem = out_dir + "\\" + request.name;
        const std::string text = std::to_string(result) + "\n";
        if (!write_file(stem + ".result", text.data(), text.size()) ||
            (!request.null_buffer && !write_file(stem + ".out", buffer.data(), buffer.size()))) {
            std::fprintf(stderr, "cannot write %s.*\n", stem.c_str());
            ++failures;
        }
    }
    std::printf("dll_host: %zu requests through GenStaticHexStr of statichex.dll\n",
                host_requests().size());
    FreeLibrary(module);
    return failures == 0 ? 0 : 1;
}
