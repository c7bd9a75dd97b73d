// tailsum._tailsum: the Python binding of the CRC, the seal, the check and
// the pack engine, through the C API. This file holds the CRC's functions,
// seal_bytes(), is_sealed(), seal(), the Crc32 type, the method table and
// the module's start; module_check.cpp and module_pack.cpp the others. The
// functions take any object with the buffer protocol; bytes, the common
// case of a build script, are read without a buffer request. The GIL is
// released while a large buffer is read, so that other threads run
// meanwhile.
#include "python/module_check.h"
#include "python/module_common.h"
#include "python/module_pack.h"

#include "crc/soft_crc32.h"
#include "image/check.h"
#include "image/seal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tailsum_module {

namespace {

// Set by PyInit__tailsum and holds the reference PyType_FromSpec returned; the module's attribute
// has one of its own.
PyTypeObject* crc32_type;  // tailsum.Crc32

// The same, without the GIL for a large buffer.
unsigned int crc_of_releasing_gil(const unsigned char* data, size_t length, unsigned int crc)
{
    // A short buffer is summed with the GIL held, since giving it up and taking it back has a cost
    // too.
    if (length < kReleaseGilBytes)
        return crc_of(data, length, crc);
    // No Python call may stand between the two macros. data has to stay valid meanwhile, so the
    // caller's Bytes must outlive this call, as it does in each function below.
    Py_BEGIN_ALLOW_THREADS
    crc = crc_of(data, length, crc);
    Py_END_ALLOW_THREADS
    return crc;
}

// A CRC register given as an int (or an object with __index__): 0 to
// 2**32 - 1, else OverflowError; a TypeError for what is not an integer.
bool register_from(PyObject* object, unsigned int* crc)
{
    // Tested first so that a float or a str gets this message instead of the interpreter's own.
    if (!PyIndex_Check(object)) {
        PyErr_Format(PyExc_TypeError, "the CRC value must be an int, not '%s'", Py_TYPE(object)->tp_name);
        return false;
    }
    // A new reference, dropped below. An exception raised by the object's own __index__ is passed
    // on unchanged.
    PyObject* number = PyNumber_Index(object);
    if (number == nullptr)
        return false;
    const unsigned long value = PyLong_AsUnsignedLong(number);
    Py_DECREF(number);
    // The conversion reports failure as the largest unsigned long, which is also the valid
    // 0xFFFFFFFF where long has 32 bits; PyErr_Occurred() tells the two apart. Where long has 64
    // bits, 0x100000000 converts without an error and the second test catches it.
    if ((value == static_cast<unsigned long>(-1) && PyErr_Occurred()) || value > 0xFFFFFFFFul) {
        // Drops the conversion's own message, if there is one, so that -1 and 2**32 are refused
        // with the same words.
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "the CRC value must be in 0..0xFFFFFFFF");
        return false;
    }
    *crc = static_cast<unsigned int>(value);
    return true;
}

// Writes the register least significant byte first whatever the machine's byte order: 0x12345678
// becomes 78 56 34 12. out must have room for four bytes.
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
    // One or two positional arguments need no parsing. Keywords and wrong counts go to
    // parse_arguments, which fills the same slots or fails with the exception set.
    if (nargs >= 1 && nargs <= 2 && kwnames == nullptr) {
        slots[0] = args[0];
        slots[1] = nargs == 2 ? args[1] : nullptr;
    } else if (!parse_arguments("crc32", args, nargs, kwnames, names, 2, 1, slots)) {
        return nullptr;
    }
    unsigned int crc = 0;
    // crc stays 0 when value is omitted. As the register has no final XOR, a result can be passed
    // back as value: crc32(b, crc32(a)) is the CRC of a followed by b.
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
    // Keeps length + 4 within Py_ssize_t, so that the cast below cannot turn negative.
    if (length > static_cast<size_t>(PY_SSIZE_T_MAX) - 4)
        return PyErr_NoMemory();
    // With a null source the new object's bytes are uninitialised; the copy and the trailer below
    // fill all length + 4 of them.
    PyObject* sealed = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length + 4));
    if (sealed == nullptr)
        return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(sealed));
    const bool release = length >= kReleaseGilBytes;
    // The macros open and close a block and so cannot release on a condition; hence the explicit
    // calls. Nothing else refers to sealed yet, so it can be filled without the GIL. The same flag
    // must guard both calls, as state is null when the GIL was kept.
    PyThreadState* state = release ? PyEval_SaveThread() : nullptr;
    std::memcpy(out, bytes.data(), length);
    // Summed over the copy, not the input: if another thread changes a bytearray while the GIL is
    // released, the trailer still fits the bytes in the result.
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
    // Running the CRC on over an image's own trailer brings the register to 0, so no trailer has
    // to be cut off and compared. The length is tested first because the register also starts at
    // 0, and empty data would otherwise pass.
    const bool sealed =
        bytes.length() >= kMinImageBytes && crc_of_releasing_gil(bytes.data(), bytes.length(), 0) == 0;
    return PyBool_FromLong(sealed);
}

// seal(src, dest) -> int: what tailsum SRC DEST does, raising where it fails.
PyObject* seal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"src", "dest"};
    PyObject* paths[2];
    if (!parse_arguments("seal", args, nargs, kwnames, names, 2, 2, paths))
        return nullptr;
    PyObject* encoded[2] = {nullptr, nullptr};
    // Each success leaves a new bytes object in encoded. If the second conversion fails the first
    // object must be released; if the first fails it is still null, hence XDECREF.
    if (!PyUnicode_FSConverter(paths[0], &encoded[0]) || !PyUnicode_FSConverter(paths[1], &encoded[1])) {
        Py_XDECREF(encoded[0]);
        return nullptr;
    }
    // Both pointers reach into the encoded objects, which are therefore released only after
    // seal_file has returned.
    const char* src = PyBytes_AS_STRING(encoded[0]);
    const char* dest = PyBytes_AS_STRING(encoded[1]);
    SealOutcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = seal_file(src, dest, nullptr, nullptr);
    Py_END_ALLOW_THREADS
    Py_DECREF(encoded[0]);
    Py_DECREF(encoded[1]);
    // Errors are raised with the path objects the caller passed, not with their encoded bytes.
    PyObject* source = paths[0];
    PyObject* destination = paths[1];
    switch (outcome.step) {
    case SealStep::sealed:
        return PyLong_FromUnsignedLong(outcome.crc);
    case SealStep::open_source:
        return raise_os_error(outcome.error, source);
    case SealStep::source_status:
        // Too large a source arrives as an error number, but is raised as tailsum.Error with a
        // message that states the limit.
        if (outcome.error == EFBIG)
            return raise_about(error_type, "the source has 2 GiB or more, more than an image can hold", source);
        return raise_os_error(outcome.error, source);
    case SealStep::map_source:
        // A directory keeps its OSError; other failures to map are raised as tailsum.Error.
        if (outcome.error == EISDIR)
            return raise_os_error(outcome.error, source);
        return raise_about(error_type, "the source cannot be mapped (it is empty, or no regular file)", source);
    case SealStep::source_changed:
        return raise_about(error_type, "the source changed while it was sealed", source);
    case SealStep::same_file:
        return raise_about(same_file_error_type, "the destination is the source", destination);
    case SealStep::write_copy:
    case SealStep::write_trailer:
        // An error of 0 means that there is no system error to report, so an OSError would say
        // nothing.
        if (outcome.error != 0)
            return raise_os_error(outcome.error, destination);
        return raise_about(error_type, "the sealed image could not be written", destination);
    case SealStep::read_back:
        // Leaves the switch for the raise below it, which also ends the function for a step that
        // no case names.
        break;
    }
    return raise_about(error_type, "the destination does not read back as this run's sealed image, or is not stored",
                       destination);
}

// tailsum.Crc32: the register as a hashlib-like object.
struct Crc32Object {
    // Must come first: the casts between PyObject* and Crc32Object* rely on the header being at
    // the start.
    PyObject_HEAD
    unsigned int value;
};

// Returns a reference, so the same call reads and sets the register. self must be a Crc32 or an
// instance of a subclass.
unsigned int& register_of(PyObject* self) { return reinterpret_cast<Crc32Object*>(self)->value; }

int crc32_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"data", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Crc32", const_cast<char**>(keywords), &data))
        return -1;
    // Reset before anything is read, so calling __init__ again starts afresh, and data that cannot
    // be read leaves the register at 0.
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
    // Goes on from the present register, so update(a) and then update(b) give the CRC of a
    // followed by b. An argument that is refused above leaves the register as it was.
    register_of(self) = crc_of_releasing_gil(bytes.data(), bytes.length(), register_of(self));
    Py_RETURN_NONE;
}

PyObject* crc32_digest(PyObject* self, PyObject*) { return trailer_bytes(register_of(self)); }

// Prints the bytes in trailer order, not the number: a register of 0x12345678 gives "78563412",
// while repr() shows 0x12345678. Eight digits and the terminator fill hex.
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
    // Allocates by the object's own type, so a copy of a subclass instance has that subclass.
    // __new__ and __init__ are not run; the register alone is carried over.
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

// Crc32 is a heap type, so each instance holds a reference to its type. The type is read before
// the object is freed and released after, as tp_free is reached through it.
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

// Must agree with the functions' signature (self, args, nargs, kwnames), because as_method's cast
// hides a mismatch from the compiler. The values of the keywords named in kwnames follow the nargs
// positional ones in args.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef crc32_methods[] = {
    {"update", as_method(crc32_update), kFast, "update(data): feeds data into the register."},
    {"digest", crc32_digest, METH_NOARGS, "digest() -> bytes: the trailer, least significant byte first."},
    {"hexdigest", crc32_hexdigest, METH_NOARGS, "hexdigest() -> str: digest() as lowercase hex."},
    {"copy", crc32_copy, METH_NOARGS, "copy() -> Crc32: an independent copy of the register."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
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

// BASETYPE allows subclasses, which is why copy, repr and dealloc go by Py_TYPE(self). The part
// before the dot becomes the type's __module__, so it shows as tailsum.Crc32 rather than under
// tailsum._tailsum.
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
    {"check_bytes", as_method(check_bytes), kFast, "check_bytes(data, raw, fill, length) -> CheckResult fields."},
    {"check_path", as_method(check_path), kFast, "check_path(path, raw, fill, length) -> CheckResult fields."},
    {"check_remote", as_method(check_remote_slot), kFast,
     "check_remote(target, address, length, expect, timeout, fill) -> the fields of a CheckResult of a slot."},
    {"pack", as_method(pack), kFast, "pack(input, output, keyword=value...) -> what tailsum-pack made, and its notes."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, here the exception classes and
// crc32_type, and so cannot be set up separately for each sub-interpreter.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tailsum._tailsum", "The C++ part of tailsum.", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Adds an exception class tailsum.NAME with the given bases to the module.
PyObject* add_exception(PyObject* module, const char* name, const char* doc, PyObject* bases)
{
    // PyErr_NewExceptionWithDoc needs a dotted name, and this one makes tracebacks show
    // tailsum.Error without the extension's name.
    const std::string full_name = std::string("tailsum.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(full_name.c_str(), doc, bases, nullptr);
    // PyModule_AddObjectRef takes a reference of its own and steals none, so on failure the one
    // held here has to be dropped.
    if (type == nullptr || PyModule_AddObjectRef(module, name, type) != 0) {
        Py_XDECREF(type);
        return nullptr;
    }
    return type;  // the module keeps a reference too
}

}  // namespace

}  // namespace tailsum_module

using namespace tailsum_module;

PyMODINIT_FUNC PyInit__tailsum()
{
    // A TAILSUM_CRC that the programs refuse fails the import with their words.
    if (!soft_crc32_init()) {
        // The temporary string lives to the end of this statement, and PyErr_SetString has made
        // its own text from it by then.
        PyErr_SetString(PyExc_ImportError, soft_crc32_refusal().c_str());
        return nullptr;
    }
    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr)
        return nullptr;
    // Created first because the other exception classes derive from it.
    error_type = add_exception(module, "Error", "The base of tailsum's own errors.", PyExc_Exception);
    if (error_type == nullptr)
        goto fail;
    same_file_error_type =
        add_exception(module, "SameFileError", "The destination is the source, by any name.", error_type);
    if (same_file_error_type == nullptr)
        goto fail;
    {
        // With both bases, these errors can be caught as tailsum.Error or as ValueError. The
        // enclosing braces end the scope of bases before the label: C++ does not let a goto jump
        // forward past an initialisation into its scope.
        PyObject* bases = PyTuple_Pack(2, error_type, PyExc_ValueError);
        if (bases == nullptr)
            goto fail;
        too_large_error_type =
            add_exception(module, "ImageTooLargeError", "The image does not fit the size it must fit.", bases);
        // Tried only if the class before it was made; a null here thus stands for either failure,
        // and bases is released once before the test.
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
    // The implementation's name is read here, after soft_crc32_init() has succeeded above.
    if (PyModule_AddStringConstant(module, "__version__", TAILSUM_VERSION) != 0 ||
        PyModule_AddStringConstant(module, "crc32_implementation", soft_crc32_implementation()) != 0)
        goto fail;
    return module;
fail:
    // The call that failed has already set the exception, so returning null is enough to make the
    // import raise it.
    Py_DECREF(module);
    return nullptr;
}
