/*
 * Picks which children of a searched root get simulations and turns the results into a move and a
 * policy. Gumbel noise from draw is added to the logits, and considered keeps the top m children
 * by that sum. For each simulation, schedule supplies a target count, and next_child takes the
 * best-scoring child whose fresh count equals it. The scores also use sigma, computed from the
 * visits and Q values so far. At the end choice picks the move and improved_policy gives the
 * distribution. No state is kept between calls.
 */
#include "gumbel.h"

#include <algorithm>
#include <cmath>

namespace search::gumbel {

// For m = 4 and sims = 8 the result is 0 0 0 0 1 1 2 2: one round over four tiles, then two rounds
// over two.
std::vector<std::uint32_t> schedule(std::uint32_t m, std::uint32_t sims) {
  std::vector<std::uint32_t> out;
  out.reserve(sims);
  // This also keeps log2max at 1 or more below, so per_round is never zero as a divisor.
  if (m <= 1) {
    for (std::uint32_t i = 0; i < sims; ++i) out.push_back(i);
    return out;
  }
  // ceil(log2 m) for m >= 2, in integers.
  std::uint32_t log2max = 0;
  while ((std::uint64_t{1} << log2max) < m) ++log2max;
  std::vector<std::uint32_t> visits(m, 0);
  std::uint32_t k = m;
  while (out.size() < sims) {
    const std::uint64_t per_round = std::uint64_t{log2max} * k;
    const std::uint64_t extra = std::max<std::uint64_t>(1, sims / per_round);
    for (std::uint64_t r = 0; r < extra && out.size() < sims; ++r) {
      for (std::uint32_t i = 0; i < k && out.size() < sims; ++i) out.push_back(visits[i]);
      for (std::uint32_t i = 0; i < k; ++i) ++visits[i];
    }
    // The first k entries of visits are always equal, so shrinking k keeps a prefix with one
    // common count. The floor of 2 stays within the array because m is at least 2 here.
    k = std::max<std::uint32_t>(2, k / 2);
  }
  return out;
}

std::vector<double> sigma(std::span<const double> logits, std::span<const std::uint32_t> visits,
                          std::span<const double> q, double value, double c_visit, double c_scale) {
  const std::size_t n = logits.size();
  // pi = softmax(logits), floored at the smallest normal double as the
  // reference does, so that visited children of prior 0 cannot make the
  // weighted Q 0/0.
  double top = -std::numeric_limits<double>::infinity();
  for (double l : logits) top = std::max(top, l);
  std::vector<double> pi(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // With finite logits, subtracting the maximum makes the largest exponential 1, so none
    // overflows and total is at least 1.
    pi[i] = std::exp(logits[i] - top);
    total += pi[i];
  }
  double sum_n = 0.0, sum_p = 0.0, sum_pq = 0.0;
  std::uint32_t max_n = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pi[i] = std::max(pi[i] / total, std::numeric_limits<double>::min());
    if (visits[i] == 0) continue;
    sum_n += visits[i];
    sum_p += pi[i];
    sum_pq += pi[i] * q[i];
    max_n = std::max(max_n, visits[i]);
  }
  const double weighted_q = sum_p > 0.0 ? sum_pq / sum_p : 0.0;
  // With no visits this is just value. With value 0.2 and one child visited 3 times at Q 0.6, it
  // is (0.2 + 1.8) / 4 = 0.5.
  const double mixed = (value + sum_n * weighted_q) / (sum_n + 1.0);
  std::vector<double> out(n);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = visits[i] > 0 ? q[i] : mixed;
    lo = std::min(lo, out[i]);
    hi = std::max(hi, out[i]);
  }
  // When all completed values are equal, the floor avoids 0/0 and every entry comes out 0.
  const double span = std::max(hi - lo, 1e-8);
  const double scale = (c_visit + static_cast<double>(max_n)) * c_scale;
  for (double& x : out) x = scale * ((x - lo) / span);
  return out;
}

std::vector<std::size_t> considered(std::span<const double> logits, std::span<const double> gumbels,
                                    std::size_t m) {
  std::vector<std::size_t> order(logits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Without the clamp, the resize below could append zeros, which would read as child 0.
  m = std::min(m, order.size());
  // Stable, so that equal scores keep index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return gumbels[a] + logits[a] > gumbels[b] + logits[b]; });
  order.resize(m);
  return order;
}

namespace {

// The considered child of greatest gumbel + logit + sigma among those whose
// fresh count passes `eligible`; the smaller index on a tie.
template <typename Eligible>
std::size_t best_of(std::span<const std::size_t> considered, std::span<const double> logits,
                    std::span<const double> gumbels, std::span<const double> sigma, Eligible eligible) {
  std::size_t best = kNone;
  double best_score = 0.0;
  for (std::size_t i : considered) {
    if (!eligible(i)) continue;
    const double score = gumbels[i] + logits[i] + sigma[i];
    // The index test is needed because the considered list is ordered by score, not by index. The
    // kNone test lets a first child with a negative score win.
    if (best == kNone || score > best_score || (score == best_score && i < best)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

std::size_t next_child(std::span<const std::size_t> considered, std::span<const double> logits,
                       std::span<const double> gumbels, std::span<const double> sigma,
                       std::span<const std::uint32_t> fresh, std::uint32_t target) {
  return best_of(considered, logits, gumbels, sigma, [&](std::size_t i) { return fresh[i] == target; });
}

std::size_t choice(std::span<const std::size_t> considered, std::span<const double> logits,
                   std::span<const double> gumbels, std::span<const double> sigma,
                   std::span<const std::uint32_t> fresh) {
  // After the schedule 0 0 0 0 1 1 2 2 the fresh counts are 3, 3, 1, 1 in some order, so only the
  // two children with 3 compete.
  std::uint32_t most = 0;
  for (std::size_t i : considered) most = std::max(most, fresh[i]);
  return best_of(considered, logits, gumbels, sigma, [&](std::size_t i) { return fresh[i] == most; });
}

std::vector<double> improved_policy(std::span<const double> logits, std::span<const double> sigma) {
  std::vector<double> out(logits.size());
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = logits[i] + sigma[i];
    top = std::max(top, out[i]);
  }
  double total = 0.0;
  for (double& x : out) {
    x = std::exp(x - top);
    total += x;
  }
  for (double& x : out) x /= total;
  return out;
}

double draw(rng::Generator& gen) {
  // The added half keeps a zero draw away from log(0): u is then 2^-54.
  const double u = (static_cast<double>(gen() >> 11) + 0.5) * 0x1p-53;
  return -std::log(-std::log(u));
}

}  // namespace search::gumbel
