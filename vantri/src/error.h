// Unrecoverable errors of the rules library: broken invariants and
// out-of-range indices. They are thrown anywhere below the module boundary and
// caught once there, which reports the text and the source location.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace vantri {

class UnrecoverableError : public std::runtime_error {
 public:
  UnrecoverableError(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Throws UnrecoverableError with the caller's location.
[[noreturn]] inline void fail(const std::string& message,
                              std::source_location where = std::source_location::current()) {
  throw UnrecoverableError(message, where);
}

// The library's wording for a container index that is out of range.
[[noreturn]] inline void fail_index(std::size_t index, std::size_t len,
                                    std::source_location where = std::source_location::current()) {
  throw UnrecoverableError("index out of bounds: the len is " + std::to_string(len) +
                               " but the index is " + std::to_string(index),
                           where);
}

}  // namespace vantri
