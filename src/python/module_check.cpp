// The module's check of images: diagnose(), and check_bytes(),
// check_path() and check_remote(), the fields of tailsum.check()'s and
// tailsum.check_remote()'s CheckResult, from the same fields (check_fields)
// as tailsum-check --json.
#include "python/module_check.h"

#include "image/check.h"
#include "image/check_fields.h"
#include "image/diagnosis.h"
#include "image/remote_check.h"

#include <cerrno>
#include <cstdio>

namespace tailsum_module {

namespace {

// What tailsum-check finds in bytes held in memory: whether they are a
// sealed image, and the likely cause when they are not (or, for a sealed
// image, when it is one sealed twice). Returns false with a MemoryError set
// when the diagnosis cannot allocate.
bool diagnose_bytes(const unsigned char* data, size_t length, unsigned int* crc, Diagnosis* diagnosis)
{
    *diagnosis = Diagnosis{nullptr, false, false, false, 0, 0, 0};
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    *crc = crc_of(data, length, 0);
    if (length >= kMinImageBytes && *crc == 0) {
        if (length >= 8)
            diagnose_sealed_twice(data + length - 8, length, diagnosis);
    } else if (length >= kMinImageBytes) {
        const ImageBytes bytes = {data, -1, 0, length, nullptr};
        error = diagnose_image(bytes, *crc, diagnosis_parts_for(length), diagnosis);
    }
    Py_END_ALLOW_THREADS
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    return true;
}

}  // namespace

PyObject* diagnose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Bytes bytes;
    if (!one_buffer("diagnose", args, nargs, kwnames, &bytes))
        return nullptr;
    unsigned int crc;
    Diagnosis diagnosis;
    if (!diagnose_bytes(bytes.data(), bytes.length(), &crc, &diagnosis))
        return nullptr;
    if (diagnosis.code == nullptr)
        Py_RETURN_NONE;
    return PyUnicode_FromString(diagnosis.code);
}

namespace {

// Sets key in dict to value and drops the reference to value; false on an
// error.
bool set_item(PyObject* dict, const char* key, PyObject* value)
{
    if (value == nullptr)
        return false;
    const int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

// A fill byte: an int 0 to 255. False with the exception set.
bool fill_of(PyObject* fill, unsigned char* byte)
{
    if (!PyLong_Check(fill) || PyBool_Check(fill)) {
        PyErr_SetString(PyExc_TypeError, "fill must be an int");
        return false;
    }
    long value = PyLong_AsLong(fill);
    if (value == -1 && PyErr_Occurred())
        return false;
    if (value < 0 || value > 0xFF) {
        PyErr_SetString(PyExc_ValueError, "fill must be a byte, 0 to 0xFF");
        return false;
    }
    *byte = static_cast<unsigned char>(value);
    return true;
}

// The options of tailsum-check from the arguments after the first: raw
// (any object, taken for its truth), fill (an int 0 to 255), length (None
// or an int from 0 on). False with the exception set.
bool check_options_of(PyObject* raw, PyObject* fill, PyObject* length, CheckOptions* options)
{
    *options = default_check_options();
    options->mpeg2 = true;
    if (raw != nullptr) {
        int truth = PyObject_IsTrue(raw);
        if (truth < 0)
            return false;
        options->raw = truth != 0;
    }
    if (fill != nullptr) {
        if (!fill_of(fill, &options->fill))
            return false;
    }
    if (length != nullptr && length != Py_None) {
        if (!PyLong_Check(length) || PyBool_Check(length)) {
            PyErr_SetString(PyExc_TypeError, "length must be an int or None");
            return false;
        }
        unsigned long long value = PyLong_AsUnsignedLongLong(length);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, "length must be 0 or more bytes");
            }
            return false;
        }
        options->has_length = true;
        options->length = value;
    }
    return true;
}

// A str of a byte as tailsum-check --json writes it: "0xFF".
PyObject* byte_text(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return PyUnicode_FromString(text);
}

// The cause's fields besides its code and message, named as tailsum-check
// --json names them.
PyObject* details_of(const CheckFields& f)
{
    PyObject* details = PyDict_New();
    if (details == nullptr)
        return nullptr;
    bool ok = true;
    if (f.byte_order != nullptr)
        ok = set_item(details, "byte_order", PyUnicode_FromString(f.byte_order));
    if (ok && f.has_length)
        ok = set_item(details, "length", PyLong_FromUnsignedLongLong(f.length));
    if (ok && f.has_fill)
        ok = set_item(details, "fill", byte_text(f.fill)) &&
             set_item(details, "fill_length", PyLong_FromUnsignedLongLong(f.fill_length));
    if (!ok) {
        Py_DECREF(details);
        return nullptr;
    }
    return details;
}

// The fields of a CheckResult: (ok, size, trailer, crc, cause, message,
// details, format, address, checks_with_fill, crc32_mpeg2,
// first_difference), None where a field does not apply (message: a sealed
// image without a cause). A slot of a target's memory (remote) is ok when
// it also holds the expected image; its message is the difference when
// the slot is sealed but another image.
PyObject* check_result_tuple(const CheckResult& result, const RemoteCheckResult* remote = nullptr,
                             const RemoteCheckOptions* options = nullptr)
{
    CheckFields f = check_fields(result);
    const bool different = remote != nullptr && remote->expect.verdict == ExpectVerdict::different;
    if (remote != nullptr)
        f.sealed = remote_check_passed(*remote);
    if (different && f.message.empty())
        f.message = expect_message(*remote, *options);
    const Py_ssize_t count = 12;
    PyObject* items[count] = {
        Py_NewRef(f.sealed ? Py_True : Py_False),
        PyLong_FromUnsignedLongLong(f.size),
        f.has_trailer ? PyLong_FromUnsignedLong(f.trailer) : Py_NewRef(Py_None),
        f.has_trailer ? PyLong_FromUnsignedLong(f.crc) : Py_NewRef(Py_None),
        f.code != nullptr ? PyUnicode_FromString(f.code) : Py_NewRef(Py_None),
        !f.message.empty() ? PyUnicode_FromString(f.message.c_str()) : Py_NewRef(Py_None),
        details_of(f),
        PyUnicode_FromString(f.format),
        f.has_address ? PyLong_FromUnsignedLongLong(f.address) : Py_NewRef(Py_None),
        f.has_checks_with_fill ? PyLong_FromUnsignedLong(f.checks_with_fill) : Py_NewRef(Py_None),
        f.has_crc32_mpeg2 ? PyLong_FromUnsignedLong(f.crc32_mpeg2) : Py_NewRef(Py_None),
        different ? PyLong_FromUnsignedLongLong(remote->expect.first_difference) : Py_NewRef(Py_None),
    };
    PyObject* tuple = PyTuple_New(count);
    for (Py_ssize_t k = 0; k < count; k++)
        if (items[k] == nullptr)
            Py_CLEAR(tuple);
    for (Py_ssize_t k = 0; k < count; k++) {
        if (tuple != nullptr)
            PyTuple_SET_ITEM(tuple, k, items[k]);
        else
            Py_XDECREF(items[k]);
    }
    return tuple;
}

// An int argument from 0 to 2**64 - 1 (what) into *value; false with a
// TypeError or ValueError set.
bool unsigned_of(PyObject* object, const char* what, unsigned long long* value)
{
    if (!PyLong_Check(object) || PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", what);
        return false;
    }
    *value = PyLong_AsUnsignedLongLong(object);
    if (*value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be 0 to 2**64 - 1", what);
        return false;
    }
    return true;
}

// The options of check_remote from its arguments (target, address, length,
// expect, timeout, fill), the paths encoded into *target and *expect (null
// for None), which the caller drops. False with the exception set.
bool remote_options_of(PyObject* const* slots, PyObject** target, PyObject** expect, RemoteCheckOptions* o)
{
    *o = RemoteCheckOptions{};
    TargetName name;
    if (!PyUnicode_FSConverter(slots[0], target))
        return false;
    o->target = PyBytes_AS_STRING(*target);
    if (!parse_target(o->target, &name)) {
        PyErr_Format(PyExc_ValueError, "target must be HOST:PORT or a serial device, not %R", slots[0]);
        return false;
    }
    if (!unsigned_of(slots[1], "address", &o->address) || !unsigned_of(slots[2], "length", &o->length))
        return false;
    if (o->length == 0 || (o->address != 0 && o->length > ~o->address + 1)) {
        PyErr_SetString(PyExc_ValueError, "length must be 1 or more bytes that end within 2**64");
        return false;
    }
    if (slots[3] != nullptr && slots[3] != Py_None) {
        if (!PyUnicode_FSConverter(slots[3], expect))
            return false;
        o->expect = PyBytes_AS_STRING(*expect);
    }
    if (slots[4] != nullptr) {
        if (!(PyFloat_Check(slots[4]) || PyLong_Check(slots[4])) || PyBool_Check(slots[4])) {
            PyErr_SetString(PyExc_TypeError, "timeout must be a number of seconds");
            return false;
        }
        const double seconds = PyFloat_AsDouble(slots[4]);
        if (seconds == -1 && PyErr_Occurred())
            return false;
        if (!(seconds > 0) || seconds > 2000000) {
            PyErr_SetString(PyExc_ValueError, "timeout must be above 0 seconds, at most 2000000");
            return false;
        }
        o->timeout_ms = static_cast<int>(seconds * 1000 + 0.999);
    }
    o->timeout_name = "timeout=";
    return slots[5] == nullptr || fill_of(slots[5], &o->fill);
}

// Raises what keeps a slot of a target's memory from being checked: the
// OSError of a target that cannot be reached (errno and the system's
// words) or of an expected file that cannot be read, FormatError for one
// that does not decode, tailsum.Error for what the server did.
PyObject* raise_remote_failure(const RemoteCheckResult& r, const RemoteCheckOptions& o, PyObject* target,
                               PyObject* expect)
{
    const RemoteError& e = r.error;
    if (e.kind == RemoteErrorKind::connect_failed || e.kind == RemoteErrorKind::io_failed) {
        PyObject* words = text_of(e.system.code != 0 ? e.system.words : remote_error_message(e, o));
        PyObject* value = words == nullptr ? nullptr
                          : e.system.code != 0 ? Py_BuildValue("(iNO)", e.system.code, words, target)
                                               : Py_BuildValue("(N)", words);
        if (value != nullptr) {
            PyErr_SetObject(PyExc_OSError, value);
            Py_DECREF(value);
        }
        return nullptr;
    }
    if (e.kind != RemoteErrorKind::none) {
        PyObject* words = text_of(remote_error_message(e, o));
        if (words != nullptr) {
            PyErr_SetObject(error_type, words);
            Py_DECREF(words);
        }
        return nullptr;
    }
    if (r.expect.verdict == ExpectVerdict::unreadable) {
        if (r.expect.error == ENOMEM)
            return PyErr_NoMemory();
        if (r.expect.error != 0)
            return raise_os_error(r.expect.error, expect);
        PyObject* words = text_of(r.expect.problem);
        if (words != nullptr) {
            PyErr_SetObject(format_error_type, words);
            Py_DECREF(words);
        }
        return nullptr;
    }
    return PyErr_NoMemory();  // a slot too large to hold
}

// The arguments of check_bytes and check_path: what is checked (`first`
// names it), then raw, fill and length.
bool check_arguments(const char* first, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** checked, CheckOptions* options)
{
    const char* const names[] = {first, "raw", "fill", "length"};
    PyObject* slots[4];
    if (!parse_arguments("check", args, nargs, kwnames, names, 4, 1, slots))
        return false;
    *checked = slots[0];
    return check_options_of(slots[1], slots[2], slots[3], options);
}

}  // namespace

// check_bytes(data, raw, fill, length) -> the fields of a CheckResult of
// bytes in memory, checked as tailsum-check checks a file holding them.
PyObject* check_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* data;
    CheckOptions options;
    if (!check_arguments("data", args, nargs, kwnames, &data, &options))
        return nullptr;
    Bytes bytes;
    if (!bytes.get(data))
        return nullptr;
    CheckResult result;
    Py_BEGIN_ALLOW_THREADS
    check_image_bytes(bytes.data(), bytes.length(), "data", options, &result);
    Py_END_ALLOW_THREADS
    if (result.verdict == CheckVerdict::unreadable)
        return PyErr_NoMemory();  // bytes in memory are unreadable only so
    return check_result_tuple(result);
}

// check_path(path, raw, fill, length) -> the fields of a CheckResult of a
// file, read as tailsum-check reads it; the OSError of a file that cannot be
// opened or read.
PyObject* check_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* path;
    CheckOptions options;
    if (!check_arguments("path", args, nargs, kwnames, &path, &options))
        return nullptr;
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded))
        return nullptr;
    CheckResult result;
    Py_BEGIN_ALLOW_THREADS
    check_image_path(PyBytes_AS_STRING(encoded), options, &result);
    Py_END_ALLOW_THREADS
    Py_DECREF(encoded);
    if (result.verdict == CheckVerdict::unreadable)
        return result.error == ENOMEM ? PyErr_NoMemory() : raise_os_error(result.error, path);
    return check_result_tuple(result);
}

// check_remote(target, address, length, expect, timeout, fill) -> the
// fields of a CheckResult of the length bytes at address of the target
// that a debugger's GDB server at target reads, as tailsum-check --remote
// checks them; the GIL released meanwhile.
PyObject* check_remote_slot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"target", "address", "length", "expect", "timeout", "fill"};
    PyObject* slots[6];
    if (!parse_arguments("check_remote", args, nargs, kwnames, names, 6, 3, slots))
        return nullptr;
    PyObject* target = nullptr;
    PyObject* expect = nullptr;
    RemoteCheckOptions options;
    PyObject* fields = nullptr;
    if (remote_options_of(slots, &target, &expect, &options)) {
        RemoteCheckResult result;
        Py_BEGIN_ALLOW_THREADS
        check_remote(options, &result);
        Py_END_ALLOW_THREADS
        if (result.slot.verdict == CheckVerdict::unreadable)
            raise_remote_failure(result, options, slots[0], slots[3]);
        else
            fields = check_result_tuple(result.slot, &result, &options);
    }
    Py_XDECREF(target);
    Py_XDECREF(expect);
    return fields;
}

}  // namespace tailsum_module
