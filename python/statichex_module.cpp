// SPDX-License-Identifier: MIT
// statichex._statichex: the C++ half of the Python module, over the code of
// the statichex tool, so that Python and the tool give the same images, the
// same refusals and the same production runs. The Python half
// (statichex/__init__.py) turns these plain results into the module's
// types and exceptions.
//
// Every call that computes an image, checks a verifier or runs a batch
// releases the GIL for that work: threads of the host scale over the cores.
// Setup codes, requests, images and verifiers held in C++ buffers are wiped
// before the buffers go; the Python objects that the results become are
// the interpreter's and stay in its memory until it reuses it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "statichex.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"
#include "statichex/image/generate.h"
#include "statichex/image/request_check.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/srp_client.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_verify.h"
#include "statichex/run/setup_codes.h"

using namespace statichex_tool;

namespace py = pybind11;

namespace {

// A refusal of a request: the library's result code, the request line it
// concerns (0 for none) and the reason, never holding a setup code.
struct RequestRefused {
    int code;
    int line;
    std::string message;
};

// An image text that does not read as a static-data image.
struct ImageUnreadable {
    std::string message;
    size_t line;  // 0 when the fault is not one record's
};

// A production run that could not start, or a run directory that cannot be
// read: the tool's exit status and its messages.
struct RunRefused {
    int exit_code;
    std::vector<std::string> messages;
};

// Wipes a std::string's characters when it goes out of scope, on every
// path, a thrown refusal included.
struct WipedString {
    std::string text;
    WipedString() = default;
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { wipe_string(&text); }
};

// The library's own line for each refusal code, so that a caller can point
// at the value: -2 line 1 ... -6 line 5.
int line_of(int code) {
    return code <= STATICHEX_BASE_ADDRESS && code >= STATICHEX_PAYLOAD ? -code - 1 : 0;
}

[[noreturn]] void refuse(int code, std::string message) {
    throw RequestRefused{code, line_of(code), std::move(message)};
}

py::bytes to_bytes(std::span<const uint8_t> b) {
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

// The fields of a decoded image as the tuple that Image is built from:
// (hex, base, setup_code digits, setup_id, salt or None, verifier or None,
// uuid text or None, payload). Called with the GIL held.
py::tuple image_fields(const std::string& hex, const StaticImage& image) {
    std::string digits = decimal_fixed(static_cast<uint32_t>(image.setup_code), 8);
    py::str code(digits);
    wipe_string(&digits);
    py::object salt = py::none();
    py::object verifier = py::none();
    if (image.has_verifier) {
        salt = to_bytes(image.salt);
        verifier = to_bytes(image.verifier);
    }
    py::object uuid = py::none();
    if (image.has_payload) uuid = py::str(format_uuid(image.uuid));
    // A setup ID is any bytes but blanks to the library: Latin-1 keeps each
    // byte as one character, where UTF-8 would refuse an image it reads.
    const std::string id = setup_id_text(image);
    py::object setup_id = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(id.data(), static_cast<Py_ssize_t>(id.size()), nullptr));
    if (!setup_id) throw py::error_already_set();
    return py::make_tuple(py::str(hex), image.base_address, code, setup_id, salt, verifier, uuid,
                          to_bytes(image.payload));
}

// Reads hex into *image; false with the reason (and the record's line) when
// it is not strict Intel HEX or not a static-data image.
bool decode_image(std::string_view hex, StaticImage* image, ImageUnreadable* why) {
    ImageFault fault;
    switch (decode_static_image(hex, image, &fault)) {
        case ImageLoad::ok:
            return true;
        case ImageLoad::malformed_hex:
            why->line = fault.line;
            why->message = fault.column > 0 ? concat("line ", fault.line, ", column ", fault.column,
                                                     ": ", fault.reason)
                                            : concat("line ", fault.line, ": ", fault.reason);
            return false;
        default:
            why->line = 0;
            why->message = concat("not a static-data image: ", fault.reason);
            return false;
    }
}

// The setup code of a Python argument: an int from 0 to 99,999,999 or a
// str of eight digits, written 12345678 or 123-45-678. The reason of a
// refusal never repeats it.
uint32_t setup_code_argument(const py::handle& value, int refusal_code) {
    constexpr const char* reason =
        "a setup code is 8 decimal digits, written 12345678 or 123-45-678, or an int from 0 "
        "to 99999999";
    if (py::isinstance<py::bool_>(value)) refuse(refusal_code, reason);
    if (py::isinstance<py::int_>(value)) {
        const long long code = PyLong_AsLongLong(value.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            refuse(refusal_code, reason);
        }
        if (code < 0 || code > SETUP_CODE_MAX) refuse(refusal_code, reason);
        return static_cast<uint32_t>(code);
    }
    if (!py::isinstance<py::str>(value)) refuse(refusal_code, reason);
    // Read in place, from the str's own UTF-8 form: no copy of the digits.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    uint32_t code = 0;
    std::string error;
    if (!parse_setup_code_text(std::string_view(text, static_cast<size_t>(size)), &code, &error)) {
        refuse(refusal_code, reason);
    }
    return code;
}

// make_image: the request from separate values, each checked as the tool's
// gen checks its flags, with the library's result code of the line that
// carries it.
py::str make_image(const py::handle& base, const py::handle& setup_code,
                   const std::string& setup_id, const std::optional<std::string>& uuid,
                   const py::bytes& payload) {
    ImageRequest r;
    if (py::isinstance<py::bool_>(base) || !py::isinstance<py::int_>(base)) {
        refuse(STATICHEX_BASE_ADDRESS, "the base address is an int from 0 to 0xFFFFFFFF");
    }
    const unsigned long long base_value = PyLong_AsUnsignedLongLong(base.ptr());
    if (PyErr_Occurred() || base_value > 0xFFFFFFFFull) {
        PyErr_Clear();
        refuse(STATICHEX_BASE_ADDRESS, "the base address is an int from 0 to 0xFFFFFFFF");
    }
    r.base = static_cast<uint32_t>(base_value);
    r.setup_code = setup_code_argument(setup_code, STATICHEX_SETUP_CODE);
    if (!valid_setup_id(setup_id)) {
        refuse(STATICHEX_SETUP_ID,
               "the setup ID is 1 to 4 printable ASCII characters without blanks");
    }
    r.setup_id = setup_id;
    if (uuid) {
        std::array<uint8_t, 16> bytes{};
        if (!parse_uuid(*uuid, &bytes)) {
            refuse(STATICHEX_INSTANCE_UUID,
                   "the instance UUID has the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX "
                   "(hexadecimal)");
        }
        r.uuid = bytes;
    }
    const std::string_view payload_view(payload);
    if (payload_view.size() > PAYLOAD_MAX) {
        refuse(STATICHEX_PAYLOAD, "the payload has " + std::to_string(payload_view.size()) +
                                      " bytes; at most " + std::to_string(PAYLOAD_MAX) + " fit");
    }
    r.payload.assign(payload_view.begin(), payload_view.end());
    if (!fits_segment(r)) {
        refuse(STATICHEX_BASE_ADDRESS,
               concat("the image would cross a 64 KiB boundary from base address ",
                      format_base_address(r.base)));
    }

    WipedString request;
    WipedString hex;
    int32_t rc = 0;
    bool random_failed = false;
    {
        py::gil_scoped_release unlocked;
        if (!build_request(r, &request.text)) {
            random_failed = true;
        } else {
            rc = generate_image(request.text, &hex.text);
        }
    }
    if (random_failed) refuse(STATICHEX_REFUSED, "the random source failed");
    if (rc < 0) refuse(rc, gen_result_meaning(rc));
    return py::str(hex.text);
}

// generate: the library's request text as it stands, checked first as a
// person wrote it unless as_is (the tool's gen and gen --as-is).
py::str generate(const py::handle& request, bool as_is) {
    WipedString text;
    if (py::isinstance<py::bytes>(request)) {
        text.text = request.cast<std::string>();
    } else if (py::isinstance<py::str>(request)) {
        text.text = request.cast<std::string>();
    } else {
        throw py::type_error("request is str or bytes");
    }
    if (text.text.size() >= static_cast<size_t>(GEN_BUFFER_SIZE)) {
        refuse(STATICHEX_REFUSED, "the request has " + std::to_string(text.text.size()) +
                                      " bytes; at most " + std::to_string(GEN_BUFFER_SIZE - 1) +
                                      " fit the library's buffer");
    }
    if (!as_is) {
        std::string problem;
        bool trivial = false;
        if (!check_written_request(text.text, &problem, &trivial)) {
            // The reason names its line ("line 2 holds ..."): its result code
            // is the one the library gives for that line.
            const bool names_line = problem.size() >= 7 && problem.starts_with("line ") &&
                                    problem[5] >= '1' && problem[5] <= '5' && problem[6] == ' ';
            const int line = names_line ? problem[5] - '0' : 0;
            throw RequestRefused{line > 0 ? -(line + 1) : STATICHEX_REFUSED, line, problem};
        }
    }
    WipedString hex;
    int32_t rc = 0;
    {
        py::gil_scoped_release unlocked;
        rc = generate_image(text.text, &hex.text);
    }
    if (rc < 0) refuse(rc, gen_result_meaning(rc));
    return py::str(hex.text);
}

py::tuple read_image(const py::handle& text) {
    WipedString hex;
    if (py::isinstance<py::bytes>(text) || py::isinstance<py::str>(text)) {
        hex.text = text.cast<std::string>();
    } else {
        throw py::type_error("an image is str or bytes");
    }
    StaticImage image;
    ImageUnreadable why{};
    if (!decode_image(hex.text, &image, &why)) throw why;
    return image_fields(hex.text, image);
}

// Whether verifier is g^x mod N for salt and the setup code.
bool check_verifier(const py::bytes& salt, const py::bytes& verifier,
                    const py::handle& setup_code) {
    const std::string_view s(salt);
    const std::string_view v(verifier);
    if (s.size() != IMAGE_SALT_SIZE || v.size() != IMAGE_VERIFIER_SIZE) {
        throw py::value_error("a salt of 16 bytes and a verifier of 384 bytes are needed");
    }
    uint32_t code = setup_code_argument(setup_code, STATICHEX_SETUP_CODE);
    bool computed = false;
    bool same = false;
    {
        py::gil_scoped_release unlocked;
        same = srp_verifier_matches(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                                    std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()),
                                    code, &computed);
    }
    secure_wipe(&code, sizeof code);
    if (!computed) throw std::bad_alloc();
    return same;
}

py::str new_setup_code() {
    uint32_t code = 0;
    if (!draw_setup_code(secure_random_u32, &code)) {
        throw std::runtime_error("the random source failed");
    }
    std::string digits = decimal_fixed(code, 8);
    py::str out(digits);
    wipe_string(&digits);
    secure_wipe(&code, sizeof code);
    return out;
}

py::str format_code(const py::handle& code) {
    uint32_t value = setup_code_argument(code, STATICHEX_SETUP_CODE);
    WipedString label;
    label.text = format_setup_code(value);
    secure_wipe(&value, sizeof value);
    return py::str(label.text);
}

// Runs work on a thread of its own while the calling thread waits without
// the GIL, taking it every 50 ms to run the interpreter's signal handlers
// (they run only on its main thread). When a handler raises (Ctrl-C's
// KeyboardInterrupt), stop() is called and the work is waited for, so
// that it ends as the tool ends on an interrupt; the exception then goes
// on to the caller. Returns normally when the work ended by itself.
template <typename Work, typename Stop>
void run_interruptibly(Work work, Stop stop) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Python's C-level handler only notes a signal, whichever thread it
    // lands on; the handler itself then runs here, on the main thread.
    std::exception_ptr failure;  // memory running out in the work
    std::thread runner([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    for (;;) {
        {
            py::gil_scoped_release unlocked;
            std::unique_lock lock(mutex);
            if (finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
        }
        if (PyErr_CheckSignals() != 0) {
            stop();
            {
                py::gil_scoped_release unlocked;
                runner.join();
            }
            throw py::error_already_set();
        }
    }
    runner.join();
    if (failure) std::rethrow_exception(failure);
}

// One production run at a time may own the process's interrupt flag, so
// that an interrupt of one run is not forgotten by the start of another.
std::mutex interrupt_owner;

py::dict batch(const std::string& devices, const std::string& dir, unsigned jobs, bool keep_going,
               bool force, bool quiet, const std::vector<std::string>& ignored_columns,
               bool no_new_codes, bool allow_duplicate_codes) {
    BatchOptions o;
    o.devices = devices;
    o.dir = dir;
    o.jobs = jobs;
    o.keep_going = keep_going;
    o.force = force;
    o.quiet = quiet;
    o.print_summary = false;
    o.ignored_columns = ignored_columns;
    o.no_new_codes = no_new_codes;
    o.allow_duplicate_codes = allow_duplicate_codes;
    BatchSummary s;
    std::vector<std::string> messages;
    int exit_code = 0;
    const auto summary = [&] {
        py::dict d;
        d["exit_code"] = exit_code;
        d["directory"] = s.dir;
        d["rows"] = s.rows;
        d["written"] = s.written;
        d["kept"] = s.kept;
        d["failed"] = s.failed;
        d["not_run"] = s.not_run;
        d["new_codes"] = s.new_codes;
        d["stale"] = s.stale;
        d["interrupted"] = s.interrupted;
        d["seconds"] = s.seconds;
        d["manifest"] = s.manifest;
        d["manifest_written"] = s.manifest_written;
        d["labels"] = s.labels;
        d["labels_written"] = s.labels_written;
        d["record"] = s.record;
        d["messages"] = messages;
        return d;
    };
    std::unique_lock<std::mutex> owner(interrupt_owner, std::defer_lock);
    {
        py::gil_scoped_release unlocked;
        owner.lock();
    }
    // An earlier run's interrupt is no interrupt of this one.
    os_set_interrupted(false);
    try {
        run_interruptibly(
            [&] {
                copy_reports_to(&messages);
                exit_code = ::run_batch(o, &s);
                copy_reports_to(nullptr);
            },
            [] { os_set_interrupted(true); });
    } catch (py::error_already_set& interrupted) {
        // The run has ended as on an interrupt, its records written; the
        // exception carries what they say.
        // An exception that takes no attributes goes on without them.
        if (PyObject_SetAttrString(interrupted.value().ptr(), "_statichex_summary",
                                   summary().ptr()) != 0) {
            PyErr_Clear();
        }
        throw;
    }
    if (s.manifest.empty()) throw RunRefused{exit_code, messages};
    return summary();
}

py::tuple verify(const std::string& dir, const std::string& devices,
                 const std::vector<std::string>& ignored_columns, unsigned jobs,
                 bool allow_duplicate_codes) {
    std::atomic<bool> cancel{false};
    VerifyRunOptions o;
    o.dir = dir;
    o.devices = devices;
    o.ignored_columns = ignored_columns;
    o.jobs = jobs;
    o.allow_duplicate_codes = allow_duplicate_codes;
    o.cancel = &cancel;
    VerifyRunReport report;
    std::vector<std::string> messages;
    int exit_code = 0;
    run_interruptibly(
        [&] {
            copy_reports_to(&messages);
            exit_code = check_run_directory(o, &report);
            copy_reports_to(nullptr);
        },
        [&] { cancel.store(true); });
    if (exit_code == EXIT_BAD_INPUT || exit_code == EXIT_INTERNAL_FAILURE) {
        throw RunRefused{exit_code, messages};
    }
    return py::make_tuple(exit_code == EXIT_SUCCESS_CODE, report.problems, report.summary);
}

}  // namespace

PYBIND11_MODULE(_statichex, m) {
    m.doc() = "The C++ half of the statichex module; use the statichex package.";

    // The exceptions are the Python half's classes, which statichex/__init__.py
    // sets as attributes of this module before any call can fail. The
    // module lives as long as the interpreter: a borrowed handle suffices.
    static py::handle self;
    self = m;
    py::register_exception_translator([](std::exception_ptr p) {
        const auto raise = [](const char* name, const auto&... args) {
            py::object cls = self.attr(name);
            PyErr_SetObject(cls.ptr(), cls(args...).ptr());
        };
        try {
            if (p) std::rethrow_exception(p);
        } catch (const RequestRefused& e) {
            raise("RequestError", e.code, e.line, e.message);
        } catch (const ImageUnreadable& e) {
            raise("ImageError", e.message, e.line);
        } catch (const RunRefused& e) {
            raise("RunError", e.exit_code, e.messages);
        }
    });

    m.def("make_image", &make_image, py::arg("base"), py::arg("setup_code"), py::arg("setup_id"),
          py::arg("uuid"), py::arg("payload"));
    m.def("generate", &generate, py::arg("request"), py::arg("as_is"));
    m.def("read_image", &read_image, py::arg("text"));
    m.def("check_verifier", &check_verifier, py::arg("salt"), py::arg("verifier"),
          py::arg("setup_code"));
    m.def("new_setup_code", &new_setup_code);
    m.def("format_setup_code", &format_code, py::arg("code"));
    m.def("run_batch", &batch, py::arg("devices"), py::arg("directory"), py::arg("jobs"),
          py::arg("keep_going"), py::arg("force"), py::arg("quiet"), py::arg("ignore_columns"),
          py::arg("no_new_codes"), py::arg("allow_duplicate_codes"));
    m.def("verify_run", &verify, py::arg("directory"), py::arg("devices"),
          py::arg("ignore_columns"), py::arg("jobs"), py::arg("allow_duplicate_codes"));
    m.attr("VERSION") = STATICHEX_VERSION;
}
