#include "rng.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cmath>
#include <optional>

#include "error.h"

namespace search::rng {

namespace {

Generator from_os_entropy() {
  std::random_device os;
  std::array<std::uint32_t, 8> words{};
  for (auto& w : words) w = os();
  std::seed_seq seq(words.begin(), words.end());
  return Generator(seq);
}

// Bumped in the child of every fork. A forked child starts with a copy of the
// forking thread's generator, so workers forked from a process that already
// drew (Python forks its worker processes by default on Linux before 3.14)
// would all repeat one sequence; a thread whose generator was seeded under an
// older count seeds it afresh before its next draw.
std::atomic<std::uint64_t> fork_count{0};

void count_fork_in_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Generator& thread_generator() {
  // Registered once per process, before the first generator is seeded;
  // registrations are inherited by forked children.
  static const bool watching_forks = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  if (!watching_forks) vantri::fail("cannot register the fork handler of the random generators");
  thread_local std::uint64_t seeded_at = 0;
  thread_local std::optional<Generator> gen;
  // The hot path: one relaxed load and a comparison.
  const std::uint64_t now = fork_count.load(std::memory_order_relaxed);
  if (!gen || seeded_at != now) {
    gen = from_os_entropy();  // in place: callers may hold a reference
    seeded_at = now;
  }
  return *gen;
}

Generator seeded(std::uint64_t seed, std::uint64_t stream) {
  const std::array<std::uint32_t, 4> words{
      static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
      static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
  std::seed_seq seq(words.begin(), words.end());
  return Generator(seq);
}

float uniform_float(Generator& gen) {
  // The top 24 bits scaled by 2^-24: exactly representable, never 1.0 (the
  // library's generate_canonical<float> may round up to 1.0).
  return static_cast<float>(gen() >> 40) * 0x1p-24f;
}

std::size_t uniform_index(Generator& gen, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

std::vector<double> dirichlet(Generator& gen, std::size_t n, double alpha) {
  std::vector<double> x(n);
  auto uniform_point = [&] {
    for (auto& v : x) v = 1.0 / static_cast<double>(n);
    return x;
  };
  // The limit of ever larger concentrations: the uniform point.
  if (std::isinf(alpha)) return uniform_point();
  std::gamma_distribution<double> gamma(alpha, 1.0);
  double sum = 0.0;
  for (auto& v : x) {
    v = gamma(gen);
    sum += v;
  }
  // Draws near the largest double (alpha above about 1e307) overflow, alone
  // or in their sum. Their spread around alpha is then about 1/sqrt(alpha) of
  // it, far below double precision, so the uniform point is the sample.
  if (!std::isfinite(sum)) return uniform_point();
  if (sum > 0.0) {
    for (auto& v : x) v /= sum;
  } else {
    // Every draw underflowed (tiny alpha): the sample is then, to any
    // precision, a corner of the simplex, chosen uniformly.
    x[uniform_index(gen, n)] = 1.0;
  }
  return x;
}

}  // namespace search::rng
