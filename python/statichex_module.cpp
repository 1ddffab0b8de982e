// SPDX-License-Identifier: MIT
// statichex._statichex: the C++ half of the Python module, over the code of
// the statichex tool, so that Python and the tool give the same images, the
// same refusals and the same production runs. The Python half
// (statichex/__init__.py) turns these plain results into the module's
// types and exceptions.
//
// Every call that computes an image, checks a verifier or runs a batch
// releases the GIL for that work: threads of the host scale over the cores.
// No call releases it once the interpreter has begun to exit (stop_at_exit):
// a thread that retook it during finalisation would be ended inside a C++
// destructor, which aborts the process.
// Setup codes, requests, images and verifiers held in C++ buffers are wiped
// before the buffers go; the Python objects that the results become are
// the interpreter's and stay in its memory until it reuses it.
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "statichex.h"
#include "statichex/common/csv_reader.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/setup_code.h"
#include "statichex/common/text.h"
#include "statichex/firmware/device_file.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/firmware/read_back.h"
#include "statichex/image/generate.h"
#include "statichex/image/request_check.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/srp_client.h"
#include "statichex/run/progress.h"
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

// Wipes a std::string's characters when it goes out of scope, on every
// path, a thrown refusal included.
struct WipedString {
    std::string text;
    WipedString() = default;
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { wipe_string(&text); }
};

// What the module keeps across calls, guarded by one mutex that is never
// held while the GIL is taken (so that a fork's prepare handler can take it
// whatever the other threads do). Never destroyed: a daemon thread may
// still reach it while the process exits.
struct ModuleState {
    std::mutex mutex;
    std::condition_variable changed;
    // Calls under way that may release the GIL: the exit stop waits for
    // none to be left before the interpreter finalises.
    size_t calls = 0;
    // The interpreter has begun to exit: no call releases the GIL any more
    // and no run starts.
    bool exiting = false;
    // Runs and checks of run directories take turns: the interrupt flag
    // and the message sink of the tool's code are process-wide.
    bool turn_taken = false;
    std::thread::id turn_owner;  // the thread whose run has the turn
    // How to stop the run that has the turn (its interrupt), or empty.
    std::function<void()> stop;
};

ModuleState& state() {
    static ModuleState* const s = new ModuleState;
    return *s;
}

// A call that may release the GIL, counted from its start to its end
// (both with the GIL held). admitted is false once the interpreter exits.
class Call {
   public:
    Call() {
        ModuleState& s = state();
        std::lock_guard lock(s.mutex);
        ++s.calls;
        exiting_ = s.exiting;
    }
    ~Call() {
        ModuleState& s = state();
        {
            std::lock_guard lock(s.mutex);
            --s.calls;
        }
        s.changed.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool exiting() const { return exiting_; }

   private:
    bool exiting_ = false;
};

// Releases the GIL for its scope, unless the interpreter has begun to exit:
// then the work runs with the GIL held, since a retake after finalisation
// began would end the thread inside this destructor.
class Unlocked {
   public:
    explicit Unlocked(const Call& call) {
        if (!call.exiting()) saved_ = PyEval_SaveThread();
    }
    ~Unlocked() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    PyThreadState* saved_ = nullptr;
};

// The Python exception now raised, taken off the interpreter with its
// traceback attached, so that it can be raised again later.
py::object take_exception() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && trace != nullptr) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return value != nullptr ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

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

// The text of a str (its UTF-8 form) or of any bytes-like object (the
// buffer protocol, contiguous) into *out; TypeError for anything else.
void text_argument(const py::handle& value, const char* what, std::string* out) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (text == nullptr) throw py::error_already_set();
        out->assign(text, static_cast<size_t>(size));
        return;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error(concat(what, " must be str or a contiguous bytes-like object, not ",
                                    Py_TYPE(value.ptr())->tp_name));
    }
    out->assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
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
            why->message = fault.column > 0
                               ? concat("line ", fault.line, ", column ", fault.column, ": ",
                                        composed(fault.reason))
                               : concat("line ", fault.line, ": ", composed(fault.reason));
            return false;
        default:
            why->line = 0;
            why->message = concat("not a static-data image: ", composed(fault.reason));
            return false;
    }
}

// The setup code of a Python argument: an int from 0 to 99,999,999 or a
// str of eight digits, written 12345678 or 123-45-678 (the Python half has
// turned integer-like objects into int and refused other types). The reason
// of a refusal never repeats it.
uint32_t setup_code_argument(const py::handle& value, int refusal_code) {
    const std::string reason =
        concat(SETUP_CODE_FORM_TEXT, ", or an int from 0 to ", SETUP_CODE_MAX);
    if (PyBool_Check(value.ptr()))
        throw py::type_error("a setup code is a str or an int, not bool");
    if (PyLong_Check(value.ptr())) {
        const long long code = PyLong_AsLongLong(value.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            refuse(refusal_code, reason);
        }
        if (code < 0 || code > SETUP_CODE_MAX) refuse(refusal_code, reason);
        return static_cast<uint32_t>(code);
    }
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(
            concat("a setup code is a str or an int, not ", Py_TYPE(value.ptr())->tp_name));
    }
    // Read in place, from the str's own UTF-8 form: no copy of the digits.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        refuse(refusal_code, reason);
    }
    uint32_t code = 0;
    std::string error;
    if (!parse_setup_code_text(std::string_view(text, static_cast<size_t>(size)), &code, &error)) {
        refuse(refusal_code, reason);
    }
    return code;
}

// make_image: the request from separate values, each checked as the tool's
// gen checks its flags, with the library's result code of the line that
// carries it. Returns the text and whether the code is one anyone would
// try first (the Python half warns).
py::tuple make_image(const py::handle& base, const py::handle& setup_code,
                     const std::string& setup_id, const std::optional<std::string>& uuid,
                     const py::handle& payload) {
    ImageRequest r;
    const unsigned long long base_value =
        PyLong_Check(base.ptr()) ? PyLong_AsUnsignedLongLong(base.ptr()) : ~0ull;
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
    std::string payload_bytes;
    text_argument(payload, "payload", &payload_bytes);
    if (payload_bytes.size() > PAYLOAD_MAX) {
        refuse(STATICHEX_PAYLOAD, payload_too_large_text(payload_bytes.size()));
    }
    r.payload.assign(payload_bytes.begin(), payload_bytes.end());
    if (!fits_segment(r)) {
        refuse(STATICHEX_BASE_ADDRESS, segment_crossing_text(r.base));
    }
    const bool guessable = is_trivial_setup_code(r.setup_code);

    WipedString request;
    WipedString hex;
    int32_t rc = 0;
    bool random_failed = false;
    {
        const Call call;
        const Unlocked unlocked(call);
        if (!build_request(r, &request.text)) {
            random_failed = true;
        } else {
            rc = generate_image(request.text, &hex.text);
        }
    }
    secure_wipe(&r.setup_code, sizeof r.setup_code);
    if (random_failed) refuse(STATICHEX_REFUSED, "the random source failed");
    if (rc < 0) refuse(rc, gen_result_meaning(rc));
    return py::make_tuple(py::str(hex.text), guessable);
}

// generate: the library's request text as it stands, checked first as a
// person wrote it unless as_is (the tool's gen and gen --as-is). Returns the
// text and whether the check found a code anyone would try first.
py::tuple generate(const py::handle& request, bool as_is) {
    WipedString text;
    text_argument(request, "request", &text.text);
    if (text.text.size() >= static_cast<size_t>(GEN_BUFFER_SIZE)) {
        refuse(STATICHEX_REFUSED, "the request has " + std::to_string(text.text.size()) +
                                      " bytes; at most " + std::to_string(GEN_BUFFER_SIZE - 1) +
                                      " fit the library's buffer");
    }
    bool trivial = false;
    if (!as_is) {
        std::string problem;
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
        const Call call;
        const Unlocked unlocked(call);
        rc = generate_image(text.text, &hex.text);
    }
    if (rc < 0) refuse(rc, gen_result_meaning(rc));
    return py::make_tuple(py::str(hex.text), trivial);
}

py::tuple read_image(const py::handle& text) {
    WipedString hex;
    text_argument(text, "an image's text", &hex.text);
    StaticImage image;
    ImageUnreadable why{};
    if (!decode_image(hex.text, &image, &why)) throw why;
    return image_fields(hex.text, image);
}

// The static data a flash dump holds at base (Intel HEX or raw binary, as
// verify --read-back reads it), as the fields of an image whose text is the
// library's own. The Python half has checked the arguments' types.
py::tuple read_back(const py::handle& dump, uint32_t base,
                    const std::optional<uint32_t>& dump_start, uint8_t erased,
                    const std::string& format) {
    DumpOptions options;
    options.base = base;
    options.dump_start = dump_start;
    options.erased = erased;
    if (!format.empty() && !parse_dump_format(format, &options.format)) {
        throw py::value_error("format is 'hex', 'bin' or None");
    }
    // Read from the caller's buffer in place: the dump holds the setup code.
    WipedString content;
    text_argument(dump, "dump", &content.text);
    StaticImage image;
    std::string error;
    if (decode_dump("the dump", content.text, options, &image, &error) != ImageLoad::ok) {
        throw ImageUnreadable{error, 0};
    }
    WipedString hex;
    if (!image_text_of_static_image(image, &hex.text)) {
        throw ImageUnreadable{"the static data leaves its base address's 64 KiB segment", 0};
    }
    return image_fields(hex.text, image);
}

// An image's file as gen writes it with --firmware, --format, --erased and
// --page-size (empty strings: not given): the layout checked, merged, in
// the format. A refusal (the layout, a firmware file that does not read, a
// value) raises RequestError -1 with gen's message.
py::bytes flash_file(const std::string& hex, const std::string& firmware, const std::string& format,
                     const std::string& erased, const std::string& page_size) {
    FlashArguments arguments{firmware, erased, page_size, format};
    FlashSetup setup;
    WipedString file;
    std::string error;
    bool ok = false;
    {
        const Call call;
        const Unlocked unlocked(call);
        ok = read_flash_arguments(arguments, &setup, &error) &&
             device_flash_file(setup, hex, &file.text, &error);
    }
    if (!ok) refuse(STATICHEX_REFUSED, error);
    return py::bytes(file.text);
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
        const Call call;
        const Unlocked unlocked(call);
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

// The messages of a run, from any of its threads, kept in order; the
// waiting thread hands the new ones to Python as they come.
class RunMessages final : public ReportSink {
   public:
    void take(ReportKind kind, std::string_view message) override {
        std::lock_guard lock(mutex_);
        all_.emplace_back(static_cast<int>(kind), std::string(message));
    }
    // The messages since the last call, as a list of (kind, text); with the
    // GIL held.
    py::list fresh() {
        py::list out;
        std::lock_guard lock(mutex_);
        for (; given_ < all_.size(); ++given_) {
            out.append(py::make_tuple(all_[given_].first, all_[given_].second));
        }
        return out;
    }
    py::list every() {
        py::list out;
        std::lock_guard lock(mutex_);
        for (const auto& [kind, text] : all_) out.append(py::make_tuple(kind, text));
        return out;
    }

   private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> all_;
    size_t given_ = 0;
};

// How a wait for the turn ended.
enum class Turn { taken, exiting, signalled, nested };

// Waits for the turn, in slices of 50 ms without the GIL, running the
// interpreter's signal handlers between them: an exception from one ends
// the wait (in *raised) before anything is done. On success stop is the
// run's stop for the exit.
Turn take_turn(const Call& call, std::function<void()> stop, py::object* raised) {
    ModuleState& s = state();
    {
        // A run started from a callback of the run that has the turn (its
        // progress callback, a signal handler) would wait for itself.
        std::lock_guard lock(s.mutex);
        if (s.turn_taken && s.turn_owner == std::this_thread::get_id()) return Turn::nested;
    }
    for (;;) {
        bool taken = false;
        bool exiting = false;
        {
            const Unlocked unlocked(call);
            std::unique_lock lock(s.mutex);
            s.changed.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return !s.turn_taken || s.exiting; });
            exiting = s.exiting;
            if (!exiting && !s.turn_taken) {
                s.turn_taken = true;
                s.turn_owner = std::this_thread::get_id();
                // An earlier run's interrupt is no interrupt of this one;
                // lowered under the lock, so that an exit stop is not lost.
                os_set_interrupted(false);
                s.stop = std::move(stop);
                taken = true;
            }
        }
        if (taken) return Turn::taken;
        if (exiting) return Turn::exiting;
        if (PyErr_CheckSignals() != 0) {
            *raised = take_exception();
            return Turn::signalled;
        }
    }
}

void give_turn() {
    ModuleState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.turn_taken = false;
        s.stop = nullptr;
    }
    s.changed.notify_all();
}

// Runs work on a thread of its own while the calling thread waits without
// the GIL, taking it every 50 ms to run the interpreter's signal handlers
// (they run only on its main thread) and poll(messages, counts), the
// Python half's echo and progress callback. When a handler or poll raises,
// stop() is called and the work waited for, so that it ends as the tool
// ends on an interrupt; the exception is returned, not raised, for the
// Python half to raise with the run's summary. After the work, poll is
// called once more with the final counts. None when nothing raised.
template <typename Work>
py::object run_interruptibly(const Call& call, Work work, const std::function<void()>& stop,
                             const py::handle& poll, RunMessages& messages,
                             const ProgressCounts& counts) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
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
    py::object raised = py::none();
    const auto call_poll = [&] {
        py::list fresh = messages.fresh();
        py::tuple now = py::make_tuple(counts.total.load(), counts.rows.load(),
                                       counts.images.load(), counts.failed.load());
        PyObject* result =
            PyObject_CallFunctionObjArgs(poll.ptr(), fresh.ptr(), now.ptr(), nullptr);
        if (result == nullptr) return false;
        Py_DECREF(result);
        return true;
    };
    for (;;) {
        bool ended = false;
        {
            const Unlocked unlocked(call);
            std::unique_lock lock(mutex);
            ended = finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
        if (raised.is_none() && (PyErr_CheckSignals() != 0 || !call_poll())) {
            raised = take_exception();
            stop();
        }
        if (ended) break;
    }
    {
        const Unlocked unlocked(call);
        runner.join();
    }
    if (failure) std::rethrow_exception(failure);
    return raised;
}

// While a run's messages and counts are published to it: cleared when the
// scope ends, after the run's threads have all ended.
struct Published {
    Published(RunMessages* messages, ProgressCounts* counts) {
        send_reports_to(messages);
        publish_progress_to(counts);
    }
    ~Published() {
        send_reports_to(nullptr);
        publish_progress_to(nullptr);
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
};

char separator_argument(const std::string& name) {
    char separator = ',';
    if (!csv_separator_from_name(name, &separator)) {
        throw py::value_error(
            "separator is one character but a quote, a letter, a digit or a line end, or \"tab\"");
    }
    return separator;
}

// The dict of a run that did not start: refused (the interpreter exits) or
// interrupted while it waited for its turn (raised).
py::dict unstarted(const char* why, const py::object& raised) {
    py::dict d;
    d["started"] = false;
    d["why"] = why;
    d["raised"] = raised;
    return d;
}

// Takes the turn for a run whose stop is stop (take_turn). Returns the
// dict of a run that does not start (unstarted) when the interpreter
// exits, a signal handler raised while it waited, or the call comes from a
// callback of the run that has the turn; nothing once the turn is taken,
// which the caller then holds with a TurnHeld.
std::optional<py::dict> turn_refused(const Call& call, std::function<void()> stop) {
    if (call.exiting()) return unstarted("the interpreter is exiting", py::none());
    py::object raised = py::none();
    switch (take_turn(call, std::move(stop), &raised)) {
        case Turn::exiting:
            return unstarted("the interpreter is exiting", py::none());
        case Turn::signalled:
            return unstarted("interrupted while waiting for another run", raised);
        case Turn::nested:
            return unstarted("a run cannot start inside another run (its progress callback or "
                             "a signal handler)",
                             py::none());
        case Turn::taken:
            break;
    }
    return std::nullopt;
}

// The turn that turn_refused took, given back when the run's call ends.
struct TurnHeld {
    TurnHeld() = default;
    TurnHeld(const TurnHeld&) = delete;
    TurnHeld& operator=(const TurnHeld&) = delete;
    ~TurnHeld() { give_turn(); }
};

py::dict batch(const std::string& devices, const std::string& dir, unsigned jobs, bool keep_going,
               bool force, const std::vector<std::string>& ignored_columns, bool no_new_codes,
               bool allow_duplicate_codes, const std::string& separator, bool dry_run,
               const py::handle& poll, bool new_codes, const std::string& firmware,
               const std::string& format, const std::string& erased, const std::string& page_size) {
    BatchOptions o;
    o.flash = {firmware, erased, page_size, format};
    o.devices = devices;
    o.dir = dir;
    o.jobs = jobs;
    o.keep_going = keep_going;
    o.force = force;
    // The module draws no display on standard error: progress goes to poll.
    o.quiet = true;
    o.print_summary = false;
    o.dry_run = dry_run;
    o.ignored_columns = ignored_columns;
    o.no_new_codes = no_new_codes;
    o.new_codes = new_codes;
    o.allow_duplicate_codes = allow_duplicate_codes;
    o.separator = separator_argument(separator);

    const Call call;
    if (std::optional<py::dict> refused = turn_refused(call, [] { os_set_interrupted(true); })) {
        return *refused;
    }
    const TurnHeld turn_held;
    BatchSummary s;
    RunMessages messages;
    ProgressCounts counts;
    int exit_code = 0;
    py::object raised;
    {
        const Published published(&messages, &counts);
        raised = run_interruptibly(
            call, [&] { exit_code = ::run_batch(o, &s); }, [] { os_set_interrupted(true); }, poll,
            messages, counts);
    }
    py::dict d;
    d["started"] = true;
    d["raised"] = raised;
    d["exit_code"] = exit_code;
    d["directory"] = s.dir;
    d["rows"] = s.rows;
    d["written"] = s.written;
    d["kept"] = s.kept;
    d["failed"] = s.failed;
    d["not_run"] = s.not_run;
    d["new_codes"] = s.new_codes;
    d["remade"] = s.remade;
    d["stale"] = s.stale;
    d["interrupted"] = s.interrupted;
    d["seconds"] = s.seconds;
    d["manifest"] = s.manifest;
    d["manifest_written"] = s.manifest_written;
    d["labels"] = s.labels;
    d["labels_written"] = s.labels_written;
    d["record"] = s.record;
    d["messages"] = messages.every();
    return d;
}

py::dict verify(const std::string& dir, const std::string& devices,
                const std::vector<std::string>& ignored_columns, unsigned jobs,
                bool allow_duplicate_codes, const std::string& separator, const std::string& owner,
                bool no_owner_check, const py::handle& poll, const std::string& read_back,
                const std::optional<uint32_t>& dump_start, const std::optional<uint8_t>& erased,
                const std::string& dump_format) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    VerifyRunOptions o;
    o.read_back = read_back;
    o.dump_start = dump_start;
    o.erased = erased;
    if (!dump_format.empty() && !parse_dump_format(dump_format, &o.dump_format)) {
        throw py::value_error("dump_format is 'hex', 'bin' or None");
    }
    if (o.dump_format == DumpFormat::hex && dump_start) {
        throw py::value_error(
            "dump_start applies to a bin dump only (a HEX dump holds its addresses)");
    }
    o.owner = owner;
    o.no_owner_check = no_owner_check;
    o.dir = dir;
    o.devices = devices;
    o.ignored_columns = ignored_columns;
    o.jobs = jobs;
    o.allow_duplicate_codes = allow_duplicate_codes;
    o.separator = separator_argument(separator);
    o.cancel = cancel.get();

    const Call call;
    const std::function<void()> stop = [cancel] { cancel->store(true); };
    if (std::optional<py::dict> refused = turn_refused(call, stop)) return *refused;
    const TurnHeld turn_held;
    VerifyRunReport report;
    RunMessages messages;
    ProgressCounts counts;
    int exit_code = 0;
    py::object raised;
    {
        const Published published(&messages, &counts);
        raised = run_interruptibly(
            call, [&] { exit_code = check_run_directory(o, &report); }, stop, poll, messages,
            counts);
    }
    py::dict d;
    d["started"] = true;
    d["raised"] = raised;
    d["exit_code"] = exit_code;
    d["problems"] = report.problems;
    d["summary"] = report.summary;
    d["checked"] = report.checked;
    d["failing"] = report.failing;
    py::list dumps;
    for (const DumpReport& r : report.dumps) {
        py::dict each;
        each["dump"] = r.dump;
        each["line"] = r.line;
        each["row"] = r.row;
        each["name"] = r.name;
        each["file"] = r.file;
        each["earlier"] = r.earlier;
        each["code_is_label"] = r.code_is_label;
        each["checked"] = r.checked;
        each["problems"] = r.problems;
        dumps.append(each);
    }
    d["dumps"] = dumps;
    d["messages"] = messages.every();
    return d;
}

// At the interpreter's exit (an atexit function, run while every thread
// can still take the GIL): no call releases the GIL from now on, the run
// under way is stopped as by Ctrl-C, and this waits, without the GIL, until
// every call has ended, its records written. Daemon threads then hold no
// C++ frame of the module when finalisation ends them.
void stop_at_exit() {
    ModuleState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.exiting = true;
        if (s.stop) s.stop();
    }
    s.changed.notify_all();
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.calls == 0; });
    }
    PyEval_RestoreThread(saved);
}

// fork() copies the module's state as other threads left it, but none of
// them: in the child no call is under way and no run has the turn. The
// prepare handler takes the mutex, so that no thread holds it at the fork.
void before_fork() { state().mutex.lock(); }
void after_fork_in_parent() { state().mutex.unlock(); }
void after_fork_in_child() {
    ModuleState& s = state();
    s.calls = 0;
    s.turn_taken = false;
    // The parent's run is not the child's: its stop refers to the parent's
    // threads. Dropped without being destroyed, as it may hold what those
    // threads shared.
    new (&s.stop) std::function<void()>();
    s.mutex.unlock();
    send_reports_to(nullptr);
    publish_progress_to(nullptr);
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
        }
    });
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
        if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
            throw std::runtime_error("pthread_atfork failed");
        }
    });

    m.def("make_image", &make_image, py::arg("base"), py::arg("setup_code"), py::arg("setup_id"),
          py::arg("uuid"), py::arg("payload"));
    m.def("generate", &generate, py::arg("request"), py::arg("as_is"));
    m.def("read_image", &read_image, py::arg("text"));
    m.def("read_back", &read_back, py::arg("dump"), py::arg("base"), py::arg("dump_start"),
          py::arg("erased"), py::arg("format"));
    m.def("flash_file", &flash_file, py::arg("hex"), py::arg("firmware"), py::arg("format"),
          py::arg("erased"), py::arg("page_size"));
    m.def("check_verifier", &check_verifier, py::arg("salt"), py::arg("verifier"),
          py::arg("setup_code"));
    m.def("new_setup_code", &new_setup_code);
    m.def("format_setup_code", &format_code, py::arg("code"));
    m.def("run_batch", &batch, py::arg("devices"), py::arg("directory"), py::arg("jobs"),
          py::arg("keep_going"), py::arg("force"), py::arg("ignore_columns"),
          py::arg("no_new_codes"), py::arg("allow_duplicate_codes"), py::arg("separator"),
          py::arg("dry_run"), py::arg("poll"), py::arg("new_codes"), py::arg("firmware"),
          py::arg("format"), py::arg("erased"), py::arg("page_size"));
    m.def("verify_run", &verify, py::arg("directory"), py::arg("devices"),
          py::arg("ignore_columns"), py::arg("jobs"), py::arg("allow_duplicate_codes"),
          py::arg("separator"), py::arg("owner"), py::arg("no_owner_check"), py::arg("poll"),
          py::arg("read_back"), py::arg("dump_start"), py::arg("erased"), py::arg("dump_format"));
    m.def("stop_at_exit", &stop_at_exit);
    m.def("protect_process", [] { os_protect_process(); });
    m.attr("VERSION") = STATICHEX_VERSION;
    m.attr("GUESSABLE_CODE_TEXT") = TRIVIAL_SETUP_CODE_TEXT;
    m.attr("UNSTORED_UUID_TEXT") = "an image stores the instance UUID only together with a payload";
}
