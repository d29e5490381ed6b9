#include "rng.h"

#include <array>
#include <cmath>

namespace search::rng {

Generator& thread_generator() {
  thread_local Generator gen = [] {
    std::random_device os;
    std::array<std::uint32_t, 8> words{};
    for (auto& w : words) w = os();
    std::seed_seq seq(words.begin(), words.end());
    return Generator(seq);
  }();
  return gen;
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
