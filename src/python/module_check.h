// The module's check of images (module_check.cpp): the functions of its
// method table diagnose(data), check_bytes(data, raw, fill, length),
// check_path(path, raw, fill, length) and check_remote(target, address,
// length, expect, timeout, fill).
#ifndef TAILSUM_PYTHON_MODULE_CHECK_H
#define TAILSUM_PYTHON_MODULE_CHECK_H

#include "python/module_common.h"

namespace tailsum_module {

PyObject* diagnose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_remote_slot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tailsum_module

#endif
