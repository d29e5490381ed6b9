#include "batch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "error.h"

namespace search {

// A fixed team of threads that runs one loop at a time, the calling thread
// taking part. Between loops the workers spin briefly (a step of the engine
// is often shorter than waking a sleeping thread) and then sleep on the
// generation counter.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads) : size_(threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
  }
  ~ThreadPool() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    // jthreads join here.
  }

  unsigned size() const { return size_; }

  // Runs f(t) once for every thread number t in [0, size()), each on its own
  // thread (0 on the caller, t on worker t every time); returns when all are
  // done.
  void run(const std::function<void(unsigned)>& f) {
    if (workers_.empty()) {
      f(0);
      return;
    }
    f_ = &f;
    busy_.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    f(0);
    Spinner spinner;
    for (;;) {
      const unsigned b = busy_.load(std::memory_order_acquire);
      if (b == 0) break;
      if (spinner.expired()) busy_.wait(b, std::memory_order_acquire);
    }
    f_ = nullptr;
  }

 private:
  // Busy-waits for a short while before a thread sleeps: between two steps of
  // a fast network the gap is a few tens of microseconds, shorter than a
  // sleeping thread takes to wake; behind a slow network the threads soon
  // sleep and leave the cores to it.
  class Spinner {
   public:
    bool expired() {
      if (sleeping_) return true;
      pause();
      if ((++spins_ & 63u) != 0) return false;
      sleeping_ = std::chrono::steady_clock::now() - start_ > kSpinTime;
      return sleeping_;
    }

   private:
    static constexpr auto kSpinTime = std::chrono::microseconds(200);
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    unsigned spins_ = 0;
    bool sleeping_ = false;
  };

  void worker_loop(unsigned id) {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t g = generation_.load(std::memory_order_acquire);
      Spinner spinner;
      while (g == seen) {
        if (spinner.expired()) generation_.wait(seen, std::memory_order_acquire);
        g = generation_.load(std::memory_order_acquire);
      }
      seen = g;
      if (stop_.load(std::memory_order_relaxed)) return;
      (*f_)(id);
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
  }

  unsigned size_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<unsigned> busy_{0};
  std::atomic<bool> stop_{false};
  const std::function<void(unsigned)>* f_ = nullptr;
  std::vector<std::jthread> workers_;  // last: joined before the fields above go
};

namespace {

bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Only the logits of the legal tiles reach the priors (the softmax is taken
// over them alone, every other tile gets 0), so a network may mask the rest
// with any value, minus infinity included, as the module allows.
bool legal_finite(std::span<const float> policy, const vantri::Game& game) {
  bool ok = true;
  game.tile_moves.keys().for_each([&](unsigned t) { ok = ok && t < policy.size() && std::isfinite(policy[t]); });
  return ok;
}

// The channels of the configuration's encoding; a version the engine does not
// know, or one its side cannot hold, is the caller's fault, reported before
// any game starts.
unsigned row_channels(const Config& config) {
  const vantri::Encoding* encoding = vantri::engine_encoding(config.encoding);
  if (encoding == nullptr || config.dim < vantri::encoding_min_dim(config.encoding)) {
    throw std::invalid_argument("input encoding " + std::to_string(config.encoding) +
                                " is unknown or needs a larger side than " + std::to_string(config.dim));
  }
  return encoding->channels;
}

}  // namespace

BatchEngine::BatchEngine(const Config& config, unsigned slots, std::uint64_t total, unsigned threads,
                         std::uint64_t seed, std::vector<GameSearch::Seats> seats,
                         std::vector<std::uint64_t> numbers, std::vector<Start> starts)
    : config_(config),
      total_(total),
      seed_(seed),
      seats_(std::move(seats)),
      numbers_(std::move(numbers)),
      starts_(std::move(starts)),
      row_bytes_(std::size_t{row_channels(config)} * config.dim * config.dim),
      pool_(std::make_unique<ThreadPool>(threads)),
      slots_(slots),
      staging_(slots * row_bytes_),
      packed_(slots * row_bytes_),
      bands_(std::make_unique<Band[]>(threads)) {
  for (Slot& slot : slots_) slot.cache = EvalCache(config.eval_cache, row_bytes_, policy_width(), kPlayers);
  settle();
}

BatchEngine::~BatchEngine() = default;

std::vector<std::uint64_t> BatchEngine::row_games() const {
  std::vector<std::uint64_t> out;
  out.reserve(row_slots_.size());
  for (std::uint32_t s : row_slots_) out.push_back(slots_[s].index);
  return out;
}

std::vector<std::uint8_t> BatchEngine::row_networks() const {
  std::vector<std::uint8_t> out;
  out.reserve(row_slots_.size());
  for (std::uint32_t s : row_slots_) out.push_back(static_cast<std::uint8_t>(slots_[s].search->pending_network()));
  return out;
}

std::uint64_t BatchEngine::simulations() const {
  std::uint64_t n = ended_simulations_;
  for (const Slot& slot : slots_) {
    if (slot.search) n += slot.search->simulations();
  }
  return n;
}

std::uint64_t BatchEngine::cached() const {
  std::uint64_t n = 0;
  for (const Slot& slot : slots_) n += slot.cached;
  return n;
}

std::size_t BatchEngine::tree_nodes() const {
  std::size_t n = 0;
  for (const Slot& slot : slots_) {
    if (slot.search) n += slot.search->tree_size();
  }
  return n;
}

std::size_t BatchEngine::tree_bytes() const {
  std::size_t n = 0;
  for (const Slot& slot : slots_) {
    if (slot.search) n += slot.search->tree_bytes();
  }
  return n;
}

void BatchEngine::start_game(std::size_t s) {
  Slot& slot = slots_[s];
  const std::uint64_t k = started_++;
  slot.index = numbers_.empty() ? k : numbers_.at(k);
  const Start* start = starts_.empty() ? nullptr : &starts_.at(k);
  slot.gen.emplace(start != nullptr && start->seed ? rng::seeded(*start->seed, 0) : rng::seeded(seed_, slot.index));
  slot.cache.clear();
  try {
    if (start == nullptr) {
      // No start: exactly the games of an engine without them.
      if (seats_.empty()) {
        slot.search.emplace(config_, *slot.gen);
      } else {
        slot.search.emplace(config_, *slot.gen, seats_.at(k));
      }
    } else if (seats_.empty()) {
      slot.search.emplace(config_, *slot.gen, *start);
    } else {
      slot.search.emplace(config_, *slot.gen, seats_.at(k), *start);
    }
  } catch (const std::exception& e) {
    slot.search.reset();
    slot.failure = e.what();
    slot.state = Slot::State::kFailed;
    return;
  }
  advance_slot(s);
}

void BatchEngine::advance_slot(std::size_t s) {
  Slot& slot = slots_[s];
  try {
    for (bool again = true; again;) {
      again = false;
      switch (slot.search->advance()) {
        case GameSearch::Step::kEvaluate: {
          const vantri::Planes planes = vantri::engine_planes(slot.search->pending(), false, config_.encoding);
          const std::span<const std::uint8_t> row(planes.data.data(), row_bytes_);
          if (slot.cache.capacity() > 0) {
            // A row this game asked for lately: its reply again, and on to
            // the next position without a row of this step.
            slot.row_hash = EvalCache::hash(row);
            if (const auto hit = slot.cache.find(slot.search->pending_network(), row, slot.row_hash)) {
              ++slot.cached;
              slot.search->reply(hit->policy, hit->values);
              again = true;
              break;
            }
          }
          std::memcpy(staging_.data() + s * row_bytes_, row.data(), row_bytes_);
          slot.state = Slot::State::kWaiting;
          return;
        }
        case GameSearch::Step::kFinished:
          slot.state = Slot::State::kFinished;
          return;
        case GameSearch::Step::kFailed:
          slot.failure = slot.search->failure();
          break;
      }
    }
  } catch (const std::exception& e) {
    slot.failure = e.what();
  } catch (...) {
    slot.failure = "unknown error";
  }
  slot.state = Slot::State::kFailed;
}

void BatchEngine::answer_row(std::size_t r, std::span<const float> policy,
                             std::span<const float> values) {
  const std::size_t s = row_slots_[r];
  Slot& slot = slots_[s];
  const std::size_t width = policy_width();
  const auto p = policy.subspan(r * width, width);
  const auto v = values.subspan(r * kPlayers, kPlayers);
  const bool policy_ok = legal_finite(p, slot.search->pending());
  if (!policy_ok || !all_finite(v)) {
    slot.failure = std::string("the network's reply holds a NaN or infinite ") +
                   (policy_ok ? "value" : "policy") + " logit" + (policy_ok ? "" : " at a legal tile");
    slot.state = Slot::State::kFailed;
    return;
  }
  try {
    // Kept before the reply moves the search on: the row is still in the
    // slot's staging row, and pending_network() still names its network.
    // (The cache's first insert allocates it: a failure fails this game.)
    const std::span<const std::uint8_t> row(staging_.data() + s * row_bytes_, row_bytes_);
    slot.cache.insert(slot.search->pending_network(), row, slot.row_hash, p, v);
    slot.search->reply(p, v);
  } catch (const std::exception& e) {
    slot.failure = e.what();
    slot.state = Slot::State::kFailed;
    return;
  }
  advance_slot(s);
}

void BatchEngine::evaluate(std::span<const float> policy, std::span<const float> values) {
  if (policy.size() != rows() * policy_width() || values.size() != rows() * kPlayers) {
    vantri::fail("reply sizes do not match the rows waiting");
  }
  evaluations_ += rows();
  // Each thread starts on the same band of slots from step to step, so that a
  // game's tree is mostly grown, read and freed by one thread (it stays in
  // that core's cache and its memory in that thread's allocator arena). Rows
  // differ widely in cost (a move's end frees a subtree, a leaf near the end
  // of a game may be followed by many scored ones), so a thread done with its
  // band takes rows from the others' until none is left.
  const unsigned threads = pool_->size();
  const std::size_t slots = slots_.size();
  for (unsigned b = 0; b < threads; ++b) {
    const std::size_t lo_slot = slots * b / threads;
    const std::size_t hi_slot = slots * (b + 1) / threads;
    const auto lo = std::lower_bound(row_slots_.begin(), row_slots_.end(), lo_slot);
    const auto hi = std::lower_bound(lo, row_slots_.end(), hi_slot);
    bands_[b].next.store(static_cast<std::size_t>(lo - row_slots_.begin()), std::memory_order_relaxed);
    bands_[b].end = static_cast<std::size_t>(hi - row_slots_.begin());
  }
  pool_->run([&](unsigned t) {
    for (unsigned k = 0; k < threads; ++k) {
      Band& band = bands_[(t + k) % threads];
      for (;;) {
        const std::size_t r = band.next.fetch_add(1, std::memory_order_relaxed);
        if (r >= band.end) break;
        answer_row(r, policy, values);
      }
    }
  });
  settle();
}

void BatchEngine::collect(Slot& slot) {
  if (slot.state == Slot::State::kFinished) {
    ended_simulations_ += slot.search->simulations();
    if (slot.search->analysing()) {
      analysed_.push_back({slot.index, slot.search->report()});
    } else {
      finished_.push_back({slot.index, slot.search->game(), slot.search->moves()});
    }
  } else if (slot.state == Slot::State::kFailed) {
    if (slot.search) ended_simulations_ += slot.search->simulations();
    failed_.push_back({slot.index, std::move(slot.failure)});
    slot.failure.clear();
  } else {
    return;
  }
  slot.search.reset();
  slot.state = Slot::State::kIdle;
}

void BatchEngine::settle() {
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = slots_[s];
    collect(slot);
    // A game that fails at its start, or a start that is already over (a
    // finished position, a prefix to its end), frees the slot for the next.
    while (slot.state == Slot::State::kIdle && started_ < total_) {
      start_game(s);
      collect(slot);
    }
  }
  row_slots_.clear();
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].state == Slot::State::kWaiting) row_slots_.push_back(static_cast<std::uint32_t>(s));
  }
  if (row_slots_.size() == slots_.size()) {
    positions_ = staging_.data();
  } else {
    for (std::size_t r = 0; r < row_slots_.size(); ++r) {
      std::memcpy(packed_.data() + r * row_bytes_, staging_.data() + row_slots_[r] * row_bytes_,
                  row_bytes_);
    }
    positions_ = packed_.data();
  }
}

std::vector<FinishedGame> BatchEngine::take_finished() { return std::exchange(finished_, {}); }
std::vector<FailedGame> BatchEngine::take_failed() { return std::exchange(failed_, {}); }
std::vector<AnalysedPosition> BatchEngine::take_analysed() { return std::exchange(analysed_, {}); }

}  // namespace search
