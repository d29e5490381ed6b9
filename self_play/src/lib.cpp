// The module vantri_self_play as Python sees it: initialisation, the three
// functions with their argument matching, the conversion of the
// configuration object, and the error surface.
//
// Every C++ exception is caught here (pycommon::guarded, reporting through
// raise_current_exception); none crosses into the interpreter. Reference
// ownership is stated where a reference changes hands; everything owned is a
// PyRef.
#include "boundary.h"
#include "compat.h"
#include "pyref.h"

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config_fields.h"
#include "error.h"
#include "output.h"
#include "py_error.h"
#include "drivers.h"

namespace selfplay {
namespace {

using pycommon::PyRef;

constexpr const char* kModuleName = "vantri_self_play";

// --- UnrecoverableError -----------------------------------------------------

// The Python type, made on first use and kept for the life of the process.
PyObject* unrecoverable_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "vantri_self_play.UnrecoverableError",
      "An unrecoverable error inside a vantri_self_play call: a broken invariant, an invalid "
      "configuration value or an index out of range. Derives from BaseException so that "
      "ordinary `except Exception` handlers let it pass.",
      PyExc_BaseException, nullptr);
  return type;
}

// The location of an error, from the repository's folders down.
std::string location_text(const std::source_location& where) {
  std::string_view file = where.file_name();
  for (std::string_view root : {"self_play/", "search/", "vantri/"}) {
    if (auto pos = file.rfind(root); pos != std::string_view::npos) {
      file.remove_prefix(pos);
      break;
    }
  }
  return std::string(file) + ":" + std::to_string(where.line()) + " (" + where.function_name() + ")";
}

// An unrecoverable error that has reached the boundary: message, where it
// arose, and the Python exception behind it if any.
struct Fatal {
  std::string message;
  std::source_location where;
  std::shared_ptr<PyError> cause;
};

// Writes the diagnostic and raises UnrecoverableError(message).
void raise_unrecoverable(const Fatal& fatal) {
  write_stderr("vantri_self_play: unrecoverable error: " + fatal.message + "\n    at " +
               location_text(fatal.where) + "\n");
  PyObject* type = unrecoverable_type();
  if (type == nullptr) return;  // its creation failed and set that error
  PyErr_SetString(type, fatal.message.c_str());
  if (fatal.cause) {
    PyRef exc(PyErr_GetRaisedException());
    // SetCause steals the cause reference.
    PyException_SetCause(exc.get(), Py_NewRef(fatal.cause->get()));
    PyErr_SetRaisedException(exc.release());
  }
}

// A configuration object that does not convert. Thrown from the conversion,
// caught at the boundary (raise_current_exception).
class ConfigError : public vantri::UnrecoverableError {
 public:
  // detail: the underlying error's own cause, when it has one worth naming.
  explicit ConfigError(PyError cause, const std::string& detail = {},
                       std::source_location where = std::source_location::current())
      : vantri::UnrecoverableError(
            "invalid configuration: " + cause.text() + (detail.empty() ? "" : " (" + detail + ")"),
            where),
        cause_(std::make_shared<PyError>(std::move(cause))) {}
  const std::shared_ptr<PyError>& cause() const { return cause_; }

 private:
  std::shared_ptr<PyError> cause_;
};

// Turns the C++ exception in flight into UnrecoverableError, after its
// diagnostic, or hands back the interrupt it carries. Called by guarded (see
// pycommon/boundary.h) once the call's body has released everything it owned.
void raise_current_exception() noexcept {
  Fatal fatal;
  try {
    throw;
  } catch (const ConfigError& e) {
    fatal = Fatal{e.what(), e.where(), e.cause()};
  } catch (const vantri::UnrecoverableError& e) {
    fatal = Fatal{e.what(), e.where(), nullptr};
  } catch (const PythonInterrupt& interrupt) {
    interrupt.restore();
    return;
  } catch (const std::bad_alloc&) {
    fatal = Fatal{"memory allocation failed", std::source_location::current(), nullptr};
  } catch (const std::exception& e) {
    fatal = Fatal{e.what(), std::source_location::current(), nullptr};
  } catch (...) {
    fatal = Fatal{"unknown C++ exception", std::source_location::current(), nullptr};
  }
  // An exception left pending by the failing code becomes the cause.
  if (!fatal.cause && PyErr_Occurred()) fatal.cause = std::make_shared<PyError>(PyError::fetch());
  raise_unrecoverable(fatal);
}

// Holds the interpreter lock for the call. A call from Python holds it
// already; the guard then only counts the nesting.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// --- argument matching --------------------------------------------------------

// The parameter name that the interpreter would suggest for an unknown
// keyword, or null. From 3.13 on, a Python function's message offers the
// nearest parameter name ("Did you mean ...?"); the interpreter's own
// _suggestions module runs that same search, so asking it gives the wording
// of the running interpreter. When anything fails on the way, the
// interpreter drops the suggestion, and so does this.
PyRef suggest_parameter(std::span<const char* const> params, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  PyRef module(PyImport_ImportModule("_suggestions"));
  PyRef names(PyList_New(static_cast<Py_ssize_t>(params.size())));
  bool ok = module && names;
  for (std::size_t j = 0; ok && j < params.size(); ++j) {
    PyObject* name = PyUnicode_FromString(params[j]);
    ok = name != nullptr;
    // SET_ITEM steals the new reference.
    if (ok) PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(j), name);
  }
  PyRef suggestion;
  if (ok) {
    suggestion = PyRef(PyObject_CallMethod(module.get(), "_generate_suggestions", "OO", names.get(), key));
  }
  if (suggestion && !PyUnicode_Check(suggestion.get())) suggestion = PyRef();  // None: no near match
  if (!suggestion) PyErr_Clear();
  return suggestion;
#else
  (void)params;
  (void)key;
  return PyRef();
#endif
}

// Matches a vectorcall's arguments to the parameter names of a Python
// function with required positional-or-keyword parameters only, raising
// TypeError with the interpreter's own wording. The checks come in the
// interpreter's order: keywords (unknown, then duplicate, one by one), then
// too many positionals, then missing ones. out receives borrowed pointers.
bool match_arguments(const char* func, std::span<const char* const> params,
                     PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                     std::span<PyObject*> out) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const auto nparams = static_cast<Py_ssize_t>(params.size());
  for (auto& o : out) o = nullptr;
  for (Py_ssize_t i = 0; i < std::min(nargs, nparams); ++i) out[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func);
      return false;
    }
    std::size_t slot = params.size();
    for (std::size_t j = 0; j < params.size(); ++j) {
      if (PyUnicode_CompareWithASCIIString(key, params[j]) == 0) {
        slot = j;
        break;
      }
    }
    if (slot == params.size()) {
      if (PyRef suggestion = suggest_parameter(params, key)) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'. Did you mean '%U'?",
                     func, key, suggestion.get());
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
      }
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", func, key);
      return false;
    }
    out[slot] = args[nargs + i];
  }

  if (nargs > nparams) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", func,
                 nparams, nparams == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }

  std::string missing;
  std::size_t nmissing = 0;
  for (std::size_t j = 0; j < params.size(); ++j) nmissing += out[j] == nullptr ? 1 : 0;
  if (nmissing == 0) return true;
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::size_t seen = 0;
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (out[j] != nullptr) continue;
    ++seen;
    if (seen > 1) {
      if (nmissing == 2) {
        missing += " and ";
      } else {
        missing += seen == nmissing ? ", and " : ", ";
      }
    }
    missing += std::string("'") + params[j] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", func,
               nmissing, nmissing == 1 ? "" : "s", missing.c_str());
  return false;
}

// --- argument conversion --------------------------------------------------------

// The worker id as a signed 32-bit integer. A non-integer raises a new
// TypeError "argument 'id': ..." that takes over the original's __cause__;
// an integer out of range raises OverflowError unchanged.
bool convert_id(PyObject* obj, std::int32_t& out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyError original = PyError::fetch();
    PyRef text(PyObject_Str(original.get()));
    if (!text) return false;
    PyRef message(PyUnicode_FromFormat("argument 'id': %U", text.get()));
    if (!message) return false;
    PyRef wrapped(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!wrapped) return false;
    // GetCause returns a new reference; SetCause steals one.
    if (PyObject* cause = PyException_GetCause(original.get())) {
      PyException_SetCause(wrapped.get(), cause);
    }
    PyErr_SetRaisedException(wrapped.release());
    return false;
  }
  const long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  if (v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  if (v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

// The configuration object as a Config, read by field name (see
// pycommon/config_fields.h). A missing attribute propagates as it is; a value
// that does not convert is TypeError("failed to extract field Config.{field}")
// with the conversion's error as __cause__, and the message names that error
// too. Either is a ConfigError; an interrupt (KeyboardInterrupt in a
// __getattr__ or __index__) is no configuration error and leaves the call
// unchanged.
Config convert_config(PyObject* obj) {
  Config c;
  const pycommon::ConfigRead read = pycommon::read_config(obj, c);
  if (read == pycommon::ConfigRead::kOk) return c;
  PyError e = PyError::fetch();
  if (e.is_interrupt()) throw PythonInterrupt(std::move(e));
  std::string detail = read == pycommon::ConfigRead::kField ? e.cause_text() : std::string();
  throw ConfigError(std::move(e), detail);
}

// --- the three functions ----------------------------------------------------

// What one call holds from argument conversion to its end: a strong reference
// to every argument object, the method names, and the lock guard (taken last,
// released first).
struct CallScope {
  explicit CallScope(std::span<PyObject* const> objects) {
    for (PyObject* o : objects) refs_[count_++] = PyRef::borrow(o);
  }
  std::array<PyRef, 6> refs_;
  std::size_t count_ = 0;
  PyRef put_name{PyUnicode_InternFromString("put")};
  PyRef recv_name{PyUnicode_InternFromString("recv")};
  GilGuard gil;

  bool names_ok() const { return put_name && recv_name; }
};

// Runs one driver under the call's scope. config and the names are converted
// inside it; run receives the finished CallContext.
template <typename Run>
auto with_runtime(std::int32_t id, PyObject* config, std::span<PyObject* const> held,
                  PyObject* result_queue, PyObject* inference_queue, PyObject* pipe, Run&& run) {
  // The body owns every reference and guard of the call, so that they are all
  // released before the result or the error is handed to Python; nullopt
  // means a Python exception is set.
  return pycommon::guarded([&] {
    CallScope scope(held);
    if (!scope.names_ok()) throw std::bad_alloc();  // the pending MemoryError becomes the cause
    CallContext rt;
    rt.config = convert_config(config);
    rt.result_queue = result_queue;
    rt.inference_queue = inference_queue;
    rt.pipe = pipe;
    rt.id = id;
    rt.put_name = scope.put_name.get();
    rt.recv_name = scope.recv_name.get();
    return run(rt);
  }, raise_current_exception);
}

constexpr std::array<const char*, 5> kTrainingParams = {"id", "config", "result_queue",
                                                        "inference_queue", "pipe"};
constexpr std::array<const char*, 6> kTestGameParams = {"id", "config", "result_queue",
                                                        "model_queue", "baseline_queue", "pipe"};

PyObject* play_training_game(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  std::array<PyObject*, 5> a{};
  if (!match_arguments("play_training_game", kTrainingParams, args, nargsf, kwnames, a)) return nullptr;
  std::int32_t id = 0;
  if (!convert_id(a[0], id)) return nullptr;
  auto r = with_runtime(id, a[1], std::span(a).subspan(1), a[2], a[3], a[4],
                        [](const CallContext& rt) { return rt.training_game(); });
  if (!r) return nullptr;
  return PyLong_FromUnsignedLong(*r);
}

PyObject* play_test_against_random(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
  std::array<PyObject*, 5> a{};
  if (!match_arguments("play_test_against_random", kTrainingParams, args, nargsf, kwnames, a)) {
    return nullptr;
  }
  std::int32_t id = 0;
  if (!convert_id(a[0], id)) return nullptr;
  auto r = with_runtime(id, a[1], std::span(a).subspan(1), a[2], a[3], a[4],
                        [](const CallContext& rt) { return rt.test_against_random(); });
  if (!r) return nullptr;
  return PyLong_FromUnsignedLong(*r);
}

PyObject* play_test_game(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  std::array<PyObject*, 6> a{};
  if (!match_arguments("play_test_game", kTestGameParams, args, nargsf, kwnames, a)) return nullptr;
  std::int32_t id = 0;
  if (!convert_id(a[0], id)) return nullptr;
  PyObject* model_queue = a[3];
  PyObject* baseline_queue = a[4];
  auto r = with_runtime(id, a[1], std::span(a).subspan(1), a[2], model_queue, a[5],
                        [&](CallContext& rt) { return rt.test_game(model_queue, baseline_queue); });
  if (!r) return nullptr;
  if (!r->ok()) {
    PyErr_SetString(PyExc_Exception, quoted(r->error().text).c_str());
    return nullptr;
  }
  return PyFloat_FromDouble(static_cast<double>(r->value()));
}

// --- module -------------------------------------------------------------------

// Each doc string starts with the text signature, "--" and an empty line;
// Python derives __text_signature__ from it and leaves __doc__ None when
// nothing follows.
PyMethodDef kFunctions[] = {
    {"play_training_game", pycommon::as_cfunction<play_training_game>(), METH_FASTCALL | METH_KEYWORDS,
     "play_training_game(id, config, result_queue, inference_queue, pipe)\n--\n\n"
     "Works with Pytorch model to generate self-play data"},
    {"play_test_game", pycommon::as_cfunction<play_test_game>(), METH_FASTCALL | METH_KEYWORDS,
     "play_test_game(id, config, result_queue, model_queue, baseline_queue, pipe)\n--\n\n"},
    {"play_test_against_random", pycommon::as_cfunction<play_test_against_random>(),
     METH_FASTCALL | METH_KEYWORDS,
     "play_test_against_random(id, config, result_queue, inference_queue, pipe)\n--\n\n"},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "",       // empty documentation string
    0,        // no per-module state
    nullptr,  // the functions are added by initialisation
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
  PyRef module(PyModule_Create(&kModule));
  if (!module) return nullptr;
  PyRef all(PyList_New(0));
  if (!all) return nullptr;
  PyObject* module_name = PyModule_GetNameObject(module.get());  // new reference
  PyRef name_ref(module_name);
  if (!name_ref) return nullptr;
  for (PyMethodDef& def : kFunctions) {
    PyRef func(PyCFunction_NewEx(&def, nullptr, module_name));
    if (!func) return nullptr;
    if (PyModule_AddObjectRef(module.get(), def.ml_name, func.get()) < 0) return nullptr;
    PyRef name(PyUnicode_FromString(def.ml_name));
    if (!name || PyList_Append(all.get(), name.get()) < 0) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace selfplay

// Single-phase initialisation. The module made first is kept for the life of
// the process and handed out again by any later initialisation in the same
// interpreter; an initialisation from another interpreter is refused, since
// the module's objects belong to the first.
PyMODINIT_FUNC PyInit_vantri_self_play(void) {
  static PyObject* made = nullptr;
  static PyInterpreterState* home = nullptr;
  PyInterpreterState* here = PyInterpreterState_Get();
  if (made != nullptr) {
    if (here != home) {
      PyErr_SetString(PyExc_ImportError,
                      "vantri_self_play cannot be imported in more than one interpreter per process");
      return nullptr;
    }
    return Py_NewRef(made);
  }
  PyObject* module = selfplay::create_module();
  if (module == nullptr) return nullptr;
  made = Py_NewRef(module);  // the process's own reference, never released
  home = here;
  return module;
}
