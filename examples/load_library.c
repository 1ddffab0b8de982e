/* SPDX-License-Identifier: MIT */
/*
 * Loads the statichex library at run time, as a device-programming tool loads
 * its plug-ins, and writes the Intel HEX static data of one device.
 *
 *   load_library LIBRARY [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]] > device.hex
 *
 * LIBRARY is the path of libstatichex.so.0 or statichex.dll; give it in
 * full, since a bare name is looked up along the loader's search path. The
 * request fields are those of gen_image. Nothing of statichex is needed at
 * build time: not the header, not the import library.
 */
#include <stdint.h>
#include <stdio.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/*
 * The exported function as declared in statichex.h. It uses the platform's
 * default C calling convention (cdecl on 32-bit Windows), so the pointer type
 * needs no convention keyword.
 */
typedef int32_t (*GenStaticHexStrFn)(char* buffer, int32_t length);

#define STATICHEX_BUFFER_SIZE 4096

#ifdef _WIN32
typedef HMODULE LibraryHandle;

static LibraryHandle open_library(const char* path) { return LoadLibraryA(path); }

static GenStaticHexStrFn find_entry(LibraryHandle library) {
    /* Through a generic function pointer: FARPROC and the entry differ in type. */
    return (GenStaticHexStrFn)(void (*)(void))GetProcAddress(library, "GenStaticHexStr");
}

static void close_library(LibraryHandle library) { FreeLibrary(library); }

static void report_load_error(const char* what, const char* name) {
    fprintf(stderr, "%s %s: Windows error %lu\n", what, name, (unsigned long)GetLastError());
}
#else
typedef void* LibraryHandle;

static LibraryHandle open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

static GenStaticHexStrFn find_entry(LibraryHandle library) {
    return (GenStaticHexStrFn)dlsym(library, "GenStaticHexStr");
}

static void close_library(LibraryHandle library) { dlclose(library); }

static void report_load_error(const char* what, const char* name) {
    const char* detail = dlerror();
    fprintf(stderr, "%s %s: %s\n", what, name, detail ? detail : "unknown error");
}
#endif

int main(int argc, char** argv) {
    static char buffer[STATICHEX_BUFFER_SIZE];
    int n;

    if (argc == 2) {
        n = snprintf(buffer, sizeof buffer, "00030000\n12345678\n7QXV\n");
    } else if (argc == 5) {
        n = snprintf(buffer, sizeof buffer, "%s\n%s\n%s\n", argv[2], argv[3], argv[4]);
    } else if (argc == 7) {
        n = snprintf(buffer, sizeof buffer, "%s\n%s\n%s\n%s\n%s\n", argv[2], argv[3], argv[4],
                     argv[5], argv[6]);
    } else {
        fprintf(stderr, "usage: %s LIBRARY [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]]\n", argv[0]);
        return 2;
    }
    if (n < 0 || (size_t)n >= sizeof buffer) {
        fprintf(stderr, "%s: request too long\n", argv[0]);
        return 2;
    }

    LibraryHandle library = open_library(argv[1]);
    if (!library) {
        report_load_error("cannot load", argv[1]);
        return 1;
    }
    GenStaticHexStrFn gen_static_hex_str = find_entry(library);
    if (!gen_static_hex_str) {
        report_load_error("no GenStaticHexStr in", argv[1]);
        close_library(library);
        return 1;
    }

    int32_t result = gen_static_hex_str(buffer, (int32_t)sizeof buffer);
    fprintf(stderr, "GenStaticHexStr: %d\n", (int)result);
    int status = 0;
    if (result < 0) {
        fprintf(stderr, "%s: request refused or image did not fit (code %d)\n", argv[0],
                (int)result);
        status = 1;
    } else {
#ifdef _WIN32
        /* The text exactly as returned: no CR added before each LF. */
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        fwrite(buffer, 1, (size_t)result, stdout);
        if (fflush(stdout) != 0) status = 1;
    }
    close_library(library);
    return status;
}
