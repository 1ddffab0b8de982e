/* SPDX-License-Identifier: MIT */
/* statichex_layout.h as device firmware uses it: C99, freestanding, no
   library. Compiled on the host with every image test and, in the aarch64 and
   cross phase, for Cortex-M by arm-none-eabi-gcc (scripts/test-aarch64.sh),
   whose object may then refer to no symbol but the four memory functions a
   freestanding compiler may call. */
#include "statichex_layout.h"

/* C99 has no _Static_assert: a negative array size fails the compile. */
typedef char statichex_span_max_check[STATICHEX_LAYOUT_SPAN_MAX == 0x613u ? 1 : -1];

/* A device's reserved region, as its linker script places it. */
extern const uint8_t statichex_static_data[STATICHEX_LAYOUT_SPAN_MAX];

int device_static_data(StatichexStaticData* out) {
    return statichex_layout_read(statichex_static_data, sizeof statichex_static_data, 0xFFu, out);
}

int device_setup_id_is(const char* id) {
    StatichexStaticData d;
    int i;
    int same = 1;
    if (device_static_data(&d) != STATICHEX_LAYOUT_OK) return 0;
    for (i = 0; i < 5; ++i) {
        if (d.setup_id[i] != id[i]) same = 0;
        if (id[i] == '\0') break;
    }
    d.setup_code = 0;
    return same;
}
