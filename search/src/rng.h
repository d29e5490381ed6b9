// Random numbers of the search: root noise, move sampling, tie-breaks and
// random players.
//
// Every draw takes the generator it uses. The extension module hands in the
// calling thread's generator, seeded from the operating system's entropy on
// first use in each thread, again in a forked child, and never by the
// program, so that every worker thread and process draws its own sequence; the batched engine gives each
// game a generator of its own seeded from the run's seed and the game's
// index, so that a run is reproducible whatever thread plays which game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace search::rng {

using Generator = std::mt19937_64;

// The calling thread's generator, seeded from the operating system (afresh
// after a fork).
Generator& thread_generator();
// A generator seeded from (seed, stream): distinct streams give unrelated
// sequences.
Generator seeded(std::uint64_t seed, std::uint64_t stream);

// Uniform on [0, 1), 24 random bits.
float uniform_float(Generator& gen);
// Uniform on 0 .. n-1; n must be positive.
std::size_t uniform_index(Generator& gen, std::size_t n);
// One sample of the symmetric Dirichlet distribution of n components with
// concentration alpha (> 0), from normalised gamma draws.
std::vector<double> dirichlet(Generator& gen, std::size_t n, double alpha);

}  // namespace search::rng
