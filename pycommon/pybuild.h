// Building Python values: small helpers shared by the project's extensions.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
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

// A row-major 3-D array of bytes as nested lists of True/False (a byte that is
// not 0 is True); null with the error set when a list cannot be made.
//
// The module runs this once per simulation and its 2000 element stores are
// most of its own cost, so the references to True and False are taken in two
// bulk updates instead of one Py_INCREF per element (on 3.12+ both are
// immortal and the update does nothing, as each Py_INCREF would), and the
// innermost loop selects between the two objects without a branch.
inline PyRef nested_bool_lists(const std::uint8_t* src, const std::array<Py_ssize_t, 3>& shape) {
  PyObject* const bools[2] = {Py_False, Py_True};
  const auto false_addr = reinterpret_cast<std::uintptr_t>(Py_False);
  const auto true_minus_false = reinterpret_cast<std::uintptr_t>(Py_True) - false_addr;
  Py_ssize_t stored[2] = {0, 0};
  PyRef outer(PyList_New(shape[0]));
  bool complete = static_cast<bool>(outer);
  for (Py_ssize_t i = 0; complete && i < shape[0]; ++i) {
    PyObject* middle = PyList_New(shape[1]);
    if (middle == nullptr) {
      complete = false;
      break;
    }
    PyList_SET_ITEM(outer.get(), i, middle);  // steals; outer frees it on any exit
    for (Py_ssize_t j = 0; j < shape[1]; ++j) {
      PyObject* inner = PyList_New(shape[2]);
      if (inner == nullptr) {
        complete = false;
        break;
      }
      PyList_SET_ITEM(middle, j, inner);
      // element = False + flag * (True - False), so that the loop vectorises.
      PyObject** items = reinterpret_cast<PyListObject*>(inner)->ob_item;
      std::uintptr_t trues = 0;
      for (Py_ssize_t k = 0; k < shape[2]; ++k) {
        const std::uintptr_t flag = src[k] != 0 ? 1u : 0u;
        items[k] = reinterpret_cast<PyObject*>(false_addr + flag * true_minus_false);
        trues += flag;
      }
      src += shape[2];
      stored[1] += static_cast<Py_ssize_t>(trues);
      stored[0] += shape[2] - static_cast<Py_ssize_t>(trues);
    }
  }
  // Every element stored so far owns its reference, also when a later list
  // failed: the partly built lists are released with them.
  for (int b = 0; b < 2; ++b) {
    if (stored[b] != 0) Py_SET_REFCNT(bools[b], Py_REFCNT(bools[b]) + stored[b]);
  }
  if (!complete) return PyRef();
  return outer;
}

}  // namespace pycommon
