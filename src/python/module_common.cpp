#include "python/module_common.h"

#include "crc/soft_crc32.h"

#include <cerrno>

namespace tailsum_module {

PyObject* error_type;
PyObject* same_file_error_type;
PyObject* too_large_error_type;
PyObject* format_error_type;

namespace {

// soft_crc32 takes an int length: larger buffers go in pieces of this size.
constexpr size_t kPieceBytes = 1u << 30;

}  // namespace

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

PyObject* raise_os_error(int error, PyObject* path)
{
    errno = error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

PyObject* raise_about(PyObject* type, const char* text, PyObject* path)
{
    PyObject* message = PyUnicode_FromFormat("%s: %R", text, path);
    if (message != nullptr) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* text_of(const std::string& text) { return PyUnicode_DecodeFSDefaultAndSize(text.data(), text.size()); }


}  // namespace tailsum_module
