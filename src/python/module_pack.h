// The module's pack (module_pack.cpp): the function of its method table
// pack(input, output, keyword=value...).
#ifndef TAILSUM_PYTHON_MODULE_PACK_H
#define TAILSUM_PYTHON_MODULE_PACK_H

#include "python/module_common.h"

namespace tailsum_module {

PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tailsum_module

#endif
