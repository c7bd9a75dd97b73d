// What the files of the Python module tailsum._tailsum share: the bytes of
// a buffer argument, the sorting of a fast call's arguments, the CRC of a
// buffer of any size, the module's exception types and their raising.
#ifndef TAILSUM_PYTHON_MODULE_COMMON_H
#define TAILSUM_PYTHON_MODULE_COMMON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>

namespace tailsum_module {

// From this size on, the GIL is released while the bytes are read: below
// it, releasing and taking it again costs more than other threads gain.
constexpr size_t kReleaseGilBytes = 64 * 1024;

extern PyObject* error_type;            // tailsum.Error
extern PyObject* same_file_error_type;  // tailsum.SameFileError
extern PyObject* too_large_error_type;  // tailsum.ImageTooLargeError
extern PyObject* format_error_type;     // tailsum.FormatError

// The register after length bytes at data, of any size, are fed into crc.
unsigned int crc_of(const unsigned char* data, size_t length, unsigned int crc);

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

// Sorts the positional and keyword arguments of a fast call into slots
// named by `names`; the first `required` must be given. Returns false with
// a TypeError set otherwise.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* names, Py_ssize_t count, Py_ssize_t required, PyObject** slots);

// One buffer argument, positional or by keyword.
bool one_buffer(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bytes* bytes);

// Raises the OSError (the subclass for errno, with errno, strerror and
// filename) of a step that failed with error on path.
PyObject* raise_os_error(int error, PyObject* path);

// Raises type with a message naming path.
PyObject* raise_about(PyObject* type, const char* text, PyObject* path);

// A name or message of the C++ side as str, its undecodable bytes as the
// file system's encoding keeps them.
PyObject* text_of(const std::string& text);

}  // namespace tailsum_module

#endif
