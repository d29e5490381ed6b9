#include "config_fields.h"

#include <cstdint>
#include <variant>

#include "compat.h"
#include "evaluation.h"
#include "pyref.h"

namespace pycommon {
namespace {

// The conversions, by the member's type: false with the conversion's error
// set when the value does not convert.
bool convert(PyObject* value, std::uint32_t& out) {
  PyRef index(PyNumber_Index(value));
  if (!index) return false;
  const unsigned long v = PyLong_AsUnsignedLong(index.get());
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 32-bit unsigned integer");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}
bool convert(PyObject* value, double& out) {
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}
bool convert(PyObject* value, float& out) {
  double v = 0.0;
  if (!convert(value, v)) return false;
  out = search::to_float32(v);
  return true;
}
// Strictly a bool: a switch that took any truthy object would turn on for
// the string "false".
bool convert(PyObject* value, bool& out) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a bool, got %.100s", Py_TYPE(value)->tp_name);
    return false;
  }
  out = value == Py_True;
  return true;
}

// Replaces the pending conversion error by TypeError("failed to extract
// field Config.<field>") caused by it, unless it is an interrupt.
ConfigRead fail_field(const char* field) {
  PyRef cause(PyErr_GetRaisedException());
  if (cause && !PyErr_GivenExceptionMatches(cause.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(cause.release());
    return ConfigRead::kRaised;
  }
  if (!cause) {  // a conversion that failed without saying why
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    cause = PyRef(PyErr_GetRaisedException());
  }
  PyErr_Format(PyExc_TypeError, "failed to extract field Config.%s", field);
  PyRef exc(PyErr_GetRaisedException());
  PyException_SetCause(exc.get(), cause.release());  // steals the cause
  PyErr_SetRaisedException(exc.release());
  return ConfigRead::kField;
}

}  // namespace

ConfigRead read_config(PyObject* obj, search::Config& out, std::span<const search::ConfigField> fields) {
  for (const search::ConfigField& field : fields) {
    PyRef name(PyUnicode_InternFromString(field.name));
    if (!name) return ConfigRead::kRaised;
    PyRef value(PyObject_GetAttr(obj, name.get()));
    if (!value) return ConfigRead::kRaised;
    const bool ok = std::visit([&](auto member) { return convert(value.get(), out.*member); }, field.member);
    if (!ok) return fail_field(field.name);
  }
  return ConfigRead::kOk;
}

}  // namespace pycommon
