// Building Python values: small helpers shared by the project's extensions.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "pyref.h"

namespace pycommon {

// A Python float of a 32-bit float.
inline PyRef py_float(float f) { return PyRef(PyFloat_FromDouble(static_cast<double>(f))); }

// A tuple of the given new references (each may be null after a failure);
// null, with the error set, when any is.
inline PyRef tuple_of(std::initializer_list<PyObject*> owned) {
  PyRef t(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  Py_ssize_t i = 0;
  bool complete = static_cast<bool>(t);
  for (PyObject* o : owned) {
    if (o == nullptr) complete = false;
    if (t) {
      PyTuple_SET_ITEM(t.get(), i++, o);  // steals, null included
    } else {
      Py_XDECREF(o);
    }
  }
  if (!complete) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return PyRef();
  }
  return t;
}

}  // namespace pycommon
