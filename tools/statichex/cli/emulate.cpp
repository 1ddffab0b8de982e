// SPDX-License-Identifier: MIT
// statichex emulate: the device's side of one SRP-6a exchange, over a line
// protocol on standard input and output, for testing pairing clients.
#include <cstdio>
#include <cstring>
#include <memory>

#include "statichex/cli/commands.h"
#include "statichex/common/report.h"
#include "statichex/common/text.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/image_server.h"

namespace statichex_tool {

namespace {

struct EmulateOptions {
    std::string image;
};

// A line of at most this many characters: "A " and 768 digits fit many times.
constexpr size_t LINE_MAX_LENGTH = 4096;

// The protocol's lines on standard output, each flushed as it is written.
// The exchange ends at the first line that cannot be written: the client
// would wait for it in vain.
class Protocol {
   public:
    explicit Protocol(const Reporter& report) : report_(report) {}

    // Writes line; false, after reporting, when it is lost.
    [[nodiscard]] bool say(const std::string& line) const {
        if (report_.print(concat(composed(line), "\n"))) return true;
        report_.error("cannot write to standard output");
        return false;
    }

    // "error <reason>", then exit_code (EXIT_BAD_INPUT when the line is lost).
    int error(const std::string& reason, int exit_code) const {
        return say(concat("error ", composed(reason))) ? exit_code : EXIT_BAD_INPUT;
    }

   private:
    const Reporter& report_;
};

// Reads "KEYWORD <hex>" (either case, LF or CRLF). Returns 0 with the bytes
// in *out, or an exit code after reporting.
int read_message(const Protocol& protocol, const char* keyword, std::vector<uint8_t>* out) {
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) {
        if (line.size() == LINE_MAX_LENGTH) {
            return protocol.error(concat("line too long, expected ", keyword, " <hex>"),
                                  EXIT_BAD_INPUT);
        }
        line.push_back(static_cast<char>(c));
    }
    if (line.empty() && std::feof(stdin)) {
        return protocol.error(concat("input ended, expected ", keyword, " <hex>"), EXIT_BAD_INPUT);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t k = std::strlen(keyword);
    if (line.compare(0, k, keyword) != 0 || line.size() < k + 1 || line[k] != ' ' ||
        !parse_hex_bytes(std::string_view(line).substr(k + 1), out)) {
        return protocol.error(concat("malformed line, expected ", keyword,
                                     " and an even number of hexadecimal digits"),
                              EXIT_BAD_INPUT);
    }
    return EXIT_SUCCESS_CODE;
}

int run_emulate(const EmulateOptions& o) {
    const Reporter report("emulate");
    const Protocol protocol(report);
    StaticImage image;
    std::string error;
    if (load_static_image(o.image, &image, &error) != ImageLoad::ok) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    if (!image.has_verifier) {
        report.error(concat(redacted(o.image), ": the image has no SRP salt and verifier"));
        return EXIT_BAD_INPUT;
    }
    ImageServer server;
    std::vector<uint8_t> server_public;
    if (!server.open(image.salt, image.verifier, &error)) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    if (!server.make_public(&server_public)) {
        // Drawing b failed (the random source) or memory ran out.
        report.error("the engine cannot compute B");
        return EXIT_INTERNAL_FAILURE;
    }
    if (!protocol.say(concat("salt ", composed(hex_upper(image.salt)))) ||
        !protocol.say(concat("B ", composed(hex_upper(server_public))))) {
        return EXIT_BAD_INPUT;
    }
    if (os_stdin_is_terminal()) {
        // A person playing the client: the protocol waits for their lines.
        report.error("reading the client's lines from the terminal: \"A <hex>\", then \"M <hex>\"");
    }

    std::vector<uint8_t> client_public;
    if (int rc = read_message(protocol, "A", &client_public); rc != EXIT_SUCCESS_CODE) return rc;
    SrpDigest key{};
    if (client_public.size() > SRP_MODULUS_SIZE) {
        return protocol.error("A is longer than the modulus", EXIT_CHECK_FAILED);
    }
    if (!server.compute_key(client_public, &key)) {
        return protocol.error("A refused", EXIT_CHECK_FAILED);
    }
    std::vector<uint8_t> proof;
    if (int rc = read_message(protocol, "M", &proof); rc != EXIT_SUCCESS_CODE) return rc;
    SrpDigest response{};
    if (!server.check_proof(proof) || !server.make_response(&response)) {
        return protocol.error("proof rejected", EXIT_CHECK_FAILED);
    }
    return protocol.say(concat("response ", composed(hex_upper(response)))) ? EXIT_SUCCESS_CODE
                                                                            : EXIT_BAD_INPUT;
}

}  // namespace

void add_emulate_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<EmulateOptions>();
    CLI::App* emulate = app.add_subcommand(
        "emulate",
        "Play the device's side of one SRP-6a exchange from an image, for testing pairing "
        "clients. Prints \"salt <hex>\" and \"B <hex>\"; reads \"A <hex>\"; reads \"M <hex>\", "
        "the short proof H(B | K) or the full proof M1 (64 bytes either); prints \"response "
        "<hex>\": H(A | K) or H(A | M1 | K). Hex digits uppercase on output, either case on "
        "input; lines end in LF or CRLF. Exit status: 0 the response was printed; 1 \"error A "
        "refused\", \"error A is longer than the modulus\" or \"error proof rejected\"; 2 an "
        "unreadable image or one without a verifier (on standard error), or a malformed, too "
        "long or missing input line (\"error <reason>\" on standard output); 3 the random "
        "source failed. docs/tool.md (emulate) defines every value and byte form.");
    emulate->add_option("IMAGE", o->image, "The image (.hex)")->required();
    emulate->callback([o, exit_code] { *exit_code = run_emulate(*o); });
}

}  // namespace statichex_tool
