// tailsum._tailsum: the Python binding of the CRC and of the image
// diagnosis, through the C API. The functions take any object with the
// buffer protocol; bytes, the common case of a build script, are read
// without a buffer request. The GIL is released while a large buffer is
// read, so that other threads run meanwhile.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "crc/soft_crc32.h"
#include "image/check.h"
#include "image/diagnosis.h"
#include "image/seal.h"
#include "platform/file_helpers.h"
#include "programs/pack_arguments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// soft_crc32 takes an int length: larger buffers go in pieces of this size.
constexpr size_t kPieceBytes = 1u << 30;

// From this size on, the GIL is released while the bytes are read: below
// it, releasing and taking it again costs more than other threads gain.
constexpr size_t kReleaseGilBytes = 64 * 1024;

PyObject* error_type;             // tailsum.Error
PyObject* same_file_error_type;   // tailsum.SameFileError
PyObject* too_large_error_type;   // tailsum.ImageTooLargeError
PyObject* format_error_type;      // tailsum.FormatError
PyTypeObject* crc32_type;         // tailsum.Crc32

unsigned int crc_of(const unsigned char* data, size_t length, unsigned int crc)
{
    while (length > 0) {
        const size_t n = length < kPieceBytes ? length : kPieceBytes;
        crc = soft_crc32(data, static_cast<int>(n), crc);
        data += n;
        length -= n;
    }
    return crc;
}

// The same, without the GIL for a large buffer.
unsigned int crc_of_releasing_gil(const unsigned char* data, size_t length, unsigned int crc)
{
    if (length < kReleaseGilBytes)
        return crc_of(data, length, crc);
    Py_BEGIN_ALLOW_THREADS
    crc = crc_of(data, length, crc);
    Py_END_ALLOW_THREADS
    return crc;
}

// The bytes of a buffer argument: those of a bytes object directly, else a
// buffer request, released by the destructor. A str, or any object without
// the buffer protocol, is a TypeError.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes()
    {
        if (has_view_)
            PyBuffer_Release(&view_);
    }

    bool get(PyObject* object)
    {
        if (PyBytes_CheckExact(object)) {
            data_ = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(object));
            length_ = static_cast<size_t>(PyBytes_GET_SIZE(object));
            return true;
        }
        if (PyUnicode_Check(object)) {
            PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not 'str' (encode it first)");
            return false;
        }
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0)
            return false;
        has_view_ = true;
        data_ = static_cast<const unsigned char*>(view_.buf);
        length_ = static_cast<size_t>(view_.len);
        return true;
    }

    const unsigned char* data() const { return data_; }
    size_t length() const { return length_; }

private:
    Py_buffer view_;
    bool has_view_ = false;
    const unsigned char* data_ = nullptr;
    size_t length_ = 0;
};

// A CRC register given as an int (or an object with __index__): 0 to
// 2**32 - 1, else OverflowError; a TypeError for what is not an integer.
bool register_from(PyObject* object, unsigned int* crc)
{
    if (!PyIndex_Check(object)) {
        PyErr_Format(PyExc_TypeError, "the CRC value must be an int, not '%s'", Py_TYPE(object)->tp_name);
        return false;
    }
    PyObject* number = PyNumber_Index(object);
    if (number == nullptr)
        return false;
    const unsigned long value = PyLong_AsUnsignedLong(number);
    Py_DECREF(number);
    if ((value == static_cast<unsigned long>(-1) && PyErr_Occurred()) || value > 0xFFFFFFFFul) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "the CRC value must be in 0..0xFFFFFFFF");
        return false;
    }
    *crc = static_cast<unsigned int>(value);
    return true;
}

// Sorts the positional and keyword arguments of a fast call into slots
// named by `names`; the first `required` must be given. Returns false with
// a TypeError set otherwise.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* names, Py_ssize_t count, Py_ssize_t required, PyObject** slots)
{
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; i++)
        slots[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; k++) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0)
            i++;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[i]);
            return false;
        }
        slots[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; i++) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
            return false;
        }
    }
    return true;
}

// One buffer argument, positional or by keyword.
bool one_buffer(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bytes* bytes)
{
    static const char* const names[] = {"data"};
    PyObject* data;
    if (nargs == 1 && kwnames == nullptr)
        data = args[0];
    else if (!parse_arguments(function, args, nargs, kwnames, names, 1, 1, &data))
        return false;
    return bytes->get(data);
}

void store_trailer(unsigned int crc, unsigned char* out)
{
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<unsigned char>(crc >> (8 * i));
}

PyObject* trailer_bytes(unsigned int crc)
{
    unsigned char trailer[4];
    store_trailer(crc, trailer);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(trailer), 4);
}

PyObject* crc32(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"data", "value"};
    PyObject* slots[2];
    if (nargs >= 1 && nargs <= 2 && kwnames == nullptr) {
        slots[0] = args[0];
        slots[1] = nargs == 2 ? args[1] : nullptr;
    } else if (!parse_arguments("crc32", args, nargs, kwnames, names, 2, 1, slots)) {
        return nullptr;
    }
    unsigned int crc = 0;
    if (slots[1] != nullptr && !register_from(slots[1], &crc))
        return nullptr;
    Bytes bytes;
    if (!bytes.get(slots[0]))
        return nullptr;
    return PyLong_FromUnsignedLong(crc_of_releasing_gil(bytes.data(), bytes.length(), crc));
}

PyObject* trailer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Bytes bytes;
    if (!one_buffer("trailer", args, nargs, kwnames, &bytes))
        return nullptr;
    return trailer_bytes(crc_of_releasing_gil(bytes.data(), bytes.length(), 0));
}

PyObject* seal_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Bytes bytes;
    if (!one_buffer("seal_bytes", args, nargs, kwnames, &bytes))
        return nullptr;
    const size_t length = bytes.length();
    if (length == 0) {
        PyErr_SetString(error_type, "the image is empty: there is nothing to seal");
        return nullptr;
    }
    if (length > static_cast<size_t>(PY_SSIZE_T_MAX) - 4)
        return PyErr_NoMemory();
    PyObject* sealed = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length + 4));
    if (sealed == nullptr)
        return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(sealed));
    const bool release = length >= kReleaseGilBytes;
    PyThreadState* state = release ? PyEval_SaveThread() : nullptr;
    std::memcpy(out, bytes.data(), length);
    store_trailer(crc_of(out, length, 0), out + length);
    if (release)
        PyEval_RestoreThread(state);
    return sealed;
}

PyObject* is_sealed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Bytes bytes;
    if (!one_buffer("is_sealed", args, nargs, kwnames, &bytes))
        return nullptr;
    const bool sealed =
        bytes.length() >= kMinImageBytes && crc_of_releasing_gil(bytes.data(), bytes.length(), 0) == 0;
    return PyBool_FromLong(sealed);
}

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

// The options of tailsum-check from the arguments after the first: raw
// (any object, taken for its truth), fill (an int 0 to 255), length (None
// or an int from 0 on). False with the exception set.
bool check_options_of(PyObject* raw, PyObject* fill, PyObject* length, CheckOptions* options)
{
    *options = default_check_options();
    if (raw != nullptr) {
        int truth = PyObject_IsTrue(raw);
        if (truth < 0)
            return false;
        options->raw = truth != 0;
    }
    if (fill != nullptr) {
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
        options->fill = static_cast<unsigned char>(value);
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
// details, format, address, checks_with_fill), None where a field does not
// apply (message: a sealed image without a cause).
PyObject* check_result_tuple(const CheckResult& result)
{
    const CheckFields f = check_fields(result);
    const Py_ssize_t count = 10;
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

PyObject* raise_os_error(int error, PyObject* path);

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

// Raises the OSError (the subclass for errno, with errno, strerror and
// filename) of a step that failed with error on path.
PyObject* raise_os_error(int error, PyObject* path)
{
    errno = error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

// Raises type with a message naming path.
PyObject* raise_about(PyObject* type, const char* text, PyObject* path)
{
    PyObject* message = PyUnicode_FromFormat("%s: %R", text, path);
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

// seal(src, dest) -> int: what tailsum SRC DEST does, raising where it fails.
PyObject* seal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"src", "dest"};
    PyObject* paths[2];
    if (!parse_arguments("seal", args, nargs, kwnames, names, 2, 2, paths))
        return nullptr;
    PyObject* encoded[2] = {nullptr, nullptr};
    if (!PyUnicode_FSConverter(paths[0], &encoded[0]) || !PyUnicode_FSConverter(paths[1], &encoded[1])) {
        Py_XDECREF(encoded[0]);
        return nullptr;
    }
    const char* src = PyBytes_AS_STRING(encoded[0]);
    const char* dest = PyBytes_AS_STRING(encoded[1]);
    SealOutcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = seal_file(src, dest, nullptr, nullptr);
    Py_END_ALLOW_THREADS
    Py_DECREF(encoded[0]);
    Py_DECREF(encoded[1]);
    PyObject* source = paths[0];
    PyObject* destination = paths[1];
    switch (outcome.step) {
    case SealStep::sealed:
        return PyLong_FromUnsignedLong(outcome.crc);
    case SealStep::open_source:
        return raise_os_error(outcome.error, source);
    case SealStep::source_status:
        if (outcome.error == EFBIG)
            return raise_about(error_type, "the source has 2 GiB or more, more than an image can hold", source);
        return raise_os_error(outcome.error, source);
    case SealStep::map_source:
        if (outcome.error == EISDIR)
            return raise_os_error(outcome.error, source);
        return raise_about(error_type, "the source cannot be mapped (it is empty, or no regular file)", source);
    case SealStep::source_changed:
        return raise_about(error_type, "the source changed while it was sealed", source);
    case SealStep::same_file:
        return raise_about(same_file_error_type, "the destination is the source", destination);
    case SealStep::write_copy:
    case SealStep::write_trailer:
        if (outcome.error != 0)
            return raise_os_error(outcome.error, destination);
        return raise_about(error_type, "the sealed image could not be written", destination);
    case SealStep::read_back:
        break;
    }
    return raise_about(error_type, "the destination does not read back as this run's sealed image, or is not stored",
                       destination);
}

// A name or message of the C++ side as str, its undecodable bytes as the
// file system's encoding keeps them.
PyObject* text_of(const std::string& text) { return PyUnicode_DecodeFSDefaultAndSize(text.data(), text.size()); }

// Raises the exception of a failed run of tailsum-pack.
PyObject* raise_pack_failure(const PackReport& report)
{
    if (report.failure == PackFailure::System) {
        PyObject* path = text_of(report.error_path);
        if (path == nullptr)
            return nullptr;
        raise_os_error(report.error_number, path);
        Py_DECREF(path);
        return nullptr;
    }
    PyObject* type = error_type;
    switch (report.failure) {
    case PackFailure::Usage:
    case PackFailure::BadValue:
        type = PyExc_ValueError;
        break;
    case PackFailure::ImageTooLarge:
        type = too_large_error_type;
        break;
    case PackFailure::Format:
        type = format_error_type;
        break;
    case PackFailure::SameFile:
        type = same_file_error_type;
        break;
    default:
        break;
    }
    PyObject* message = text_of(report.failure_text.empty() ? "tailsum-pack failed" : report.failure_text);
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

// pack_run(arguments) -> (size, address, crc, image_size, notes): tailsum-pack
// run in this process with arguments (a list of bytes, the program's name
// first), raising where it fails.
PyObject* pack_run(PyObject*, PyObject* arguments)
{
    if (!PyList_Check(arguments))
        return PyErr_Format(PyExc_TypeError, "pack_run takes a list of bytes");
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arguments); i++) {
        PyObject* item = PyList_GET_ITEM(arguments, i);
        if (!PyBytes_Check(item))
            return PyErr_Format(PyExc_TypeError, "pack_run takes a list of bytes");
        texts.emplace_back(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
        if (texts.back().find('\0') != std::string::npos)
            return PyErr_Format(PyExc_ValueError, "embedded null byte");
    }
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    PackOptions options;
    PackReport report;
    int status = parse_pack_arguments(static_cast<int>(texts.size()), argv.data(), &options, &report);
    if (status != kPackCarryOn || report.help || report.version) {
        if (report.failure == PackFailure::None)
            return PyErr_Format(PyExc_ValueError, "--help and --version print, and pack() prints nothing");
        return raise_pack_failure(report);
    }
    Py_BEGIN_ALLOW_THREADS
    try {
        status = run_pack(&options);
    } catch (const std::exception&) {
        status = kPackFailure;
        report.failure = PackFailure::Other;
        report.failure_text = "tailsum-pack failed: out of memory";
    }
    Py_END_ALLOW_THREADS
    if (status != kPackSuccess)
        return raise_pack_failure(report);
    PyObject* notes = PyList_New(0);
    if (notes == nullptr)
        return nullptr;
    for (const std::string& note : report.notes) {
        PyObject* text = text_of(note);
        if (text == nullptr || PyList_Append(notes, text) != 0) {
            Py_XDECREF(text);
            Py_DECREF(notes);
            return nullptr;
        }
        Py_DECREF(text);
    }
    return Py_BuildValue("(KKkKN)", report.size, report.address, static_cast<unsigned long>(report.crc),
                         report.image_size, notes);
}

// tailsum.Crc32: the register as a hashlib-like object.
struct Crc32Object {
    PyObject_HEAD
    unsigned int value;
};

unsigned int& register_of(PyObject* self) { return reinterpret_cast<Crc32Object*>(self)->value; }

int crc32_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"data", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Crc32", const_cast<char**>(keywords), &data))
        return -1;
    register_of(self) = 0;
    if (data == nullptr)
        return 0;
    Bytes bytes;
    if (!bytes.get(data))
        return -1;
    register_of(self) = crc_of_releasing_gil(bytes.data(), bytes.length(), 0);
    return 0;
}

PyObject* crc32_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Bytes bytes;
    if (!one_buffer("update", args, nargs, kwnames, &bytes))
        return nullptr;
    register_of(self) = crc_of_releasing_gil(bytes.data(), bytes.length(), register_of(self));
    Py_RETURN_NONE;
}

PyObject* crc32_digest(PyObject* self, PyObject*) { return trailer_bytes(register_of(self)); }

PyObject* crc32_hexdigest(PyObject* self, PyObject*)
{
    unsigned char trailer[4];
    store_trailer(register_of(self), trailer);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", trailer[0], trailer[1], trailer[2], trailer[3]);
    return PyUnicode_FromString(hex);
}

PyObject* crc32_copy(PyObject* self, PyObject*)
{
    PyObject* copy = PyType_GenericAlloc(Py_TYPE(self), 0);
    if (copy != nullptr)
        register_of(copy) = register_of(self);
    return copy;
}

PyObject* crc32_repr(PyObject* self)
{
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", register_of(self));
    return PyUnicode_FromFormat("<%s value=%s>", Py_TYPE(self)->tp_name, value);
}

PyObject* crc32_value(PyObject* self, void*) { return PyLong_FromUnsignedLong(register_of(self)); }
PyObject* crc32_name(PyObject*, void*) { return PyUnicode_FromString("tailsum-crc32"); }
PyObject* crc32_digest_size(PyObject*, void*) { return PyLong_FromLong(4); }
PyObject* crc32_block_size(PyObject*, void*) { return PyLong_FromLong(1); }

void crc32_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// A fast call's function as a PyCFunction, through void(*)(void) so that
// the compiler does not take it for a mistake.
template <typename Function>
PyCFunction as_method(Function function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef crc32_methods[] = {
    {"update", as_method(crc32_update), kFast, "update(data): feeds data into the register."},
    {"digest", crc32_digest, METH_NOARGS, "digest() -> bytes: the trailer, least significant byte first."},
    {"hexdigest", crc32_hexdigest, METH_NOARGS, "hexdigest() -> str: digest() as lowercase hex."},
    {"copy", crc32_copy, METH_NOARGS, "copy() -> Crc32: an independent copy of the register."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef crc32_getset[] = {
    {"value", crc32_value, nullptr, "The register as an int (the CRC of the data so far).", nullptr},
    {"name", crc32_name, nullptr, "'tailsum-crc32'", nullptr},
    {"digest_size", crc32_digest_size, nullptr, "4: the trailer's size in bytes", nullptr},
    {"block_size", crc32_block_size, nullptr, "1: the CRC takes any number of bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot crc32_slots[] = {
    {Py_tp_doc, const_cast<char*>("Crc32(data=b'') -> the CRC-32 of a sealed image, fed piece by piece, "
                                  "hashlib-like: digest() is the trailer.")},
    {Py_tp_init, reinterpret_cast<void*>(crc32_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(crc32_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(crc32_repr)},
    {Py_tp_methods, crc32_methods},
    {Py_tp_getset, crc32_getset},
    {0, nullptr},
};

PyType_Spec crc32_spec = {"tailsum.Crc32", sizeof(Crc32Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                          crc32_slots};

PyMethodDef module_methods[] = {
    {"crc32", as_method(crc32), kFast,
     "crc32(data, value=0) -> int: the CRC register after data is fed into value (from 0, no final XOR)."},
    {"trailer", as_method(trailer), kFast, "trailer(data) -> bytes: the four trailer bytes of data."},
    {"seal_bytes", as_method(seal_bytes), kFast, "seal_bytes(data) -> bytes: data followed by its trailer."},
    {"is_sealed", as_method(is_sealed), kFast, "is_sealed(data) -> bool: whether data is a sealed image."},
    {"diagnose", as_method(diagnose), kFast,
     "diagnose(data) -> str | None: tailsum-check's code for why data is not a sealed image."},
    {"seal", as_method(seal), kFast,
     "seal(src, dest) -> int: writes src followed by its trailer to dest, as tailsum does; returns the CRC."},
    {"check_bytes", as_method(check_bytes), kFast,
     "check_bytes(data) -> (ok, size, trailer, crc, cause, message, details, format, address, checks_with_fill)."},
    {"check_path", as_method(check_path), kFast,
     "check_path(path) -> (ok, size, trailer, crc, cause, message, details, format, address, checks_with_fill)."},
    {"pack_run", pack_run, METH_O,
     "pack_run(arguments) -> (size, address, crc, image_size, notes): tailsum-pack's run, arguments a list of bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tailsum._tailsum", "The C++ part of tailsum.", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Adds an exception class tailsum.NAME with the given bases to the module.
PyObject* add_exception(PyObject* module, const char* name, const char* doc, PyObject* bases)
{
    const std::string full_name = std::string("tailsum.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(full_name.c_str(), doc, bases, nullptr);
    if (type == nullptr || PyModule_AddObjectRef(module, name, type) != 0) {
        Py_XDECREF(type);
        return nullptr;
    }
    return type;  // the module keeps a reference too
}

}  // namespace

PyMODINIT_FUNC PyInit__tailsum()
{
    // A TAILSUM_CRC that the programs refuse fails the import with their words.
    if (!soft_crc32_init()) {
        PyErr_SetString(PyExc_ImportError, soft_crc32_refusal().c_str());
        return nullptr;
    }
    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr)
        return nullptr;
    error_type = add_exception(module, "Error", "The base of tailsum's own errors.", PyExc_Exception);
    if (error_type == nullptr)
        goto fail;
    same_file_error_type =
        add_exception(module, "SameFileError", "The destination is the source, by any name.", error_type);
    if (same_file_error_type == nullptr)
        goto fail;
    {
        PyObject* bases = PyTuple_Pack(2, error_type, PyExc_ValueError);
        if (bases == nullptr)
            goto fail;
        too_large_error_type =
            add_exception(module, "ImageTooLargeError", "The image does not fit the size it must fit.", bases);
        format_error_type = too_large_error_type == nullptr
                                ? nullptr
                                : add_exception(module, "FormatError", "An ELF or Intel HEX input is not valid.",
                                                bases);
        Py_DECREF(bases);
        if (format_error_type == nullptr)
            goto fail;
    }
    crc32_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&crc32_spec));
    if (crc32_type == nullptr || PyModule_AddObjectRef(module, "Crc32", reinterpret_cast<PyObject*>(crc32_type)) != 0)
        goto fail;
    if (PyModule_AddStringConstant(module, "__version__", TAILSUM_VERSION) != 0 ||
        PyModule_AddStringConstant(module, "crc32_implementation", soft_crc32_implementation()) != 0)
        goto fail;
    return module;
fail:
    Py_DECREF(module);
    return nullptr;
}
