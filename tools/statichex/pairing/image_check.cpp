// SPDX-License-Identifier: MIT
#include "statichex/pairing/image_check.h"

#include <span>

#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/text.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/srp_client.h"

namespace statichex_tool {

ImageFacts::~ImageFacts() { secure_wipe(&setup_code, sizeof setup_code); }

bool check_image(std::string_view content, const ImageRequest& r, const ImageCheckOptions& o,
                 ImageFacts* facts, std::string* error) {
    StaticImage image;
    if (!decode_checked_image(content, &image, "not a static-data image: ", error)) return false;
    if (!image.has_verifier) {
        *error = "the image has no salt and verifier";
        return false;
    }
    if (image.base_address != r.base) {
        *error = "the base address is not the row's";
        return false;
    }
    if (setup_id_text(image) != r.setup_id) {
        *error = "the setup ID is not the row's";
        return false;
    }
    if (image.has_payload != !r.payload.empty() || image.payload != r.payload) {
        *error = "the payload is not the row's";
        return false;
    }
    if (r.uuid && image.has_payload && image.uuid != *r.uuid) {
        *error = "the instance UUID is not the row's";
        return false;
    }
    const uint32_t stored = static_cast<uint32_t>(image.setup_code);
    if (o.code_given && stored != r.setup_code) {
        *error = "the setup code is not the row's";
        return false;
    }
    if (!o.code_given && (stored > SETUP_CODE_MAX || is_trivial_setup_code(stored))) {
        *error = "the stored setup code is not a valid, hard-to-guess one";
        return false;
    }
    if (o.check_verifier && !srp_verifier_matches(image.salt, image.verifier, stored)) {
        *error = "the verifier does not belong to the setup code";
        return false;
    }
    facts->setup_code = stored;
    facts->uuid = image.has_payload ? format_uuid(image.uuid) : std::string();
    return true;
}

}  // namespace statichex_tool
