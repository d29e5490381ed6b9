// The root procedure of Gumbel search (sequential halving with Gumbel draws
// over a considered set of tiles, completed Q values, improved policy), as
// pure functions of a root's children: their logits (log priors), Gumbel
// draws, visit counts and Q values, each indexed by child (the root's
// children are in ascending tile order, so index order is tile order and a
// tie goes to the smaller tile, as an argmax over an array does).
//
// GameSearch (game_search.cpp) calls these at a searched root; the extension
// _engine exposes them to Python so that tests can hold them to an
// independent implementation on toy inputs.
//
// The arithmetic is in doubles: these run once per simulation at the root
// only, and the record's policy is narrowed to 32-bit floats at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "rng.h"

namespace search::gumbel {

inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The fresh visit count each simulation's tile must hold before it, for `m`
// considered tiles and `sims` simulations: sequential halving's schedule as
// the Gumbel paper's reference implementation lays it out
// (get_sequence_of_considered_visits). Each phase keeps k tiles (m, then
// halved, never below 2) and gives each of them
// max(1, floor(sims / (ceil(log2 m) * k))) further visits, one round of k
// simulations after another, until the budget is spent. This schedule rather
// than the paper's exact budget split: it spends every simulation whatever
// the budget (the last phase runs on until the end), it needs no rounding
// rule of its own, and results stay comparable with that implementation's.
// With m <= 1 every simulation goes to the one tile: 0, 1, 2, ...
std::vector<std::uint32_t> schedule(std::uint32_t m, std::uint32_t sims);

// sigma(completed Q), one entry per child. Visited children (visits > 0)
// keep their Q; the unvisited take the mixed value
//   (value + sum_b N(b) * sum_{visited b} pi(b) Q(b) / sum_{visited b} pi(b))
//     / (sum_b N(b) + 1),
// pi = softmax(logits), value the network's own value of the root for its
// player; the completed values are rescaled by their minimum and maximum
// (to [0, 1], the span floored at 1e-8) and scaled by
// (c_visit + max_b N(b)) * c_scale. `q` is read only where visits > 0.
std::vector<double> sigma(std::span<const double> logits, std::span<const std::uint32_t> visits,
                          std::span<const double> q, double value, double c_visit, double c_scale);

// The m children of greatest gumbel + logit (m at most the count), by
// decreasing score, ties to the smaller index.
std::vector<std::size_t> considered(std::span<const double> logits, std::span<const double> gumbels,
                                    std::size_t m);

// The considered child whose fresh visit count equals `target` and whose
// gumbel + logit + sigma is greatest; kNone when no considered child has
// that count.
std::size_t next_child(std::span<const std::size_t> considered, std::span<const double> logits,
                       std::span<const double> gumbels, std::span<const double> sigma,
                       std::span<const std::uint32_t> fresh, std::uint32_t target);

// The move to play: among the considered children with the most fresh
// visits (the survivors of the halving), the one of greatest
// gumbel + logit + sigma; kNone when nothing is considered.
std::size_t choice(std::span<const std::size_t> considered, std::span<const double> logits,
                   std::span<const double> gumbels, std::span<const double> sigma,
                   std::span<const std::uint32_t> fresh);

// The improved policy softmax(logits + sigma) over every child.
std::vector<double> improved_policy(std::span<const double> logits, std::span<const double> sigma);

// One Gumbel(0, 1) draw: -log(-log u), u uniform on (0, 1) from 53 bits of
// the generator (never 0 or 1, so always finite).
double draw(rng::Generator& gen);

}  // namespace search::gumbel
