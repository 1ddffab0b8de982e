// SPDX-License-Identifier: MIT
#include "statichex.h"

#include "image/image.h"
#include "platform/platform.h"
#include "verifier/verifier.h"

namespace {

// Every value of one call, on the call's own stack; wiped on every way out,
// since it holds the setup code, its password, the salt and the payload.
struct ScopedCallValues {
    ImageRequest request{};
    char password[PASSWORD_TEXT_SIZE]{};
    uint8_t verifier_block[VERIFIER_BLOCK_SIZE]{};

    ScopedCallValues() = default;
    ~ScopedCallValues() {
        secure_wipe(&request, sizeof request);
        secure_wipe(password, sizeof password);
        secure_wipe(verifier_block, sizeof verifier_block);
    }
    ScopedCallValues(const ScopedCallValues&) = delete;
    ScopedCallValues& operator=(const ScopedCallValues&) = delete;
};

}  // namespace

extern "C" int32_t GenStaticHexStr(char* buffer, int32_t length) {
    ScopedCallValues v;
    if (int32_t rc = image_parse_request(buffer, length, &v.request); rc != 0) return rc;

    // The whole request is read and the verifier block computed before the
    // first byte of output: the output overwrites the request.
    if (v.request.form == HEX_IMAGE_FIVE_LINE) {
        if (int32_t rc = image_format_password(v.request.setup_code, v.password); rc != 0) {
            return rc;
        }
        if (make_verifier_block(v.password, v.verifier_block) != 0) return STATICHEX_REFUSED;
    }

    return hex_write_image(buffer, length, v.request.form, v.request.base_address,
                           v.request.setup_code, v.request.setup_id, v.verifier_block,
                           v.request.instance_uuid, v.request.payload, v.request.payload_length);
}
