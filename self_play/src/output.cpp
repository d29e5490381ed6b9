/*
 * Writes text straight to a descriptor with write(2) and builds escaped literals. No state is kept
 * between calls, and a failed write ends quietly without telling the caller.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace selfplay {
namespace {

void write_fd(int fd, std::FILE* stream, std::string_view text) {
  // Whatever C stdio holds for the same descriptor goes first, so that lines
  // keep their order.
  std::fflush(stream);
  const char* p = text.data();
  std::size_t left = text.size();
  // One write may take only part of the text, so the loop advances by what was accepted; empty
  // text writes nothing.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard stream
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_fd(1, stdout, text); }
void write_stderr(std::string_view text) { write_fd(2, stderr, text); }

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace selfplay
