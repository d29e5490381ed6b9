// The calling thread's random generator: seeded from the operating system's
// entropy source on first use in each thread, never by the program, so that
// every worker thread and every process draws its own sequence.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace selfplay::rng {

std::mt19937_64& generator();

// Uniform on [0, 1), 24 random bits.
float uniform_float();
// Uniform on 0 .. n-1; n must be positive.
std::size_t uniform_index(std::size_t n);
// One sample of the symmetric Dirichlet distribution of n components with
// concentration alpha (> 0), from normalised gamma draws; the uniform point
// for an infinite alpha, or one so large that the draws overflow.
std::vector<double> dirichlet(std::size_t n, double alpha);

}  // namespace selfplay::rng
