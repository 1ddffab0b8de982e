#include "statichex.h"

// Placeholder until the request reader lands.
extern "C" int32_t GenStaticHexStr(char* buffer, int32_t length) {
    (void)buffer;
    (void)length;
    return -1;
}
