// The game configuration read from a Python object, field by field by
// attribute name. Both extensions take any object with the attributes
// (vantri.config.GameConfig, a test's namespace) and convert it here, over
// search::kConfigFields: a field is its declaration in vantri/config.py and
// its member and row in search/src/config.h, and no argument list repeats
// them.
#pragma once

#include <Python.h>

#include <span>

#include "config.h"

namespace pycommon {

// How a conversion ended. On a failure the Python exception is set:
//   kRaised: reading an attribute failed, and that error is set as raised
//     (an interrupt such as KeyboardInterrupt from a conversion is left so
//     too: it is no fault of the configuration);
//   kField: a value did not convert, and TypeError("failed to extract field
//     Config.<name>") is set, the conversion's own error as its __cause__.
enum class ConfigRead { kOk, kRaised, kField };

// Fills out from obj's attributes in kConfigFields' order (or those of
// `fields`); the first field that fails is the one reported. Integer fields
// take any object with __index__ (unsigned 32-bit), float fields any real
// number, narrowed to 32 bits where the member is a float, bool fields a
// bool only.
[[nodiscard]] ConfigRead read_config(PyObject* obj, search::Config& out,
                                     std::span<const search::ConfigField> fields = search::kConfigFields);

}  // namespace pycommon
