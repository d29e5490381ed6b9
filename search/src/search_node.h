// SearchNode: one node of the search tree.
//
// A node is at the same time the entry of the move that leads into it: the
// children of a node are one contiguous array of SearchNode, one per tile that
// received a positive prior, in ascending tile order. One allocation per
// expanded node, no hash map, no parent links.
//
//   SearchNode, 24 bytes
//   +-----------------------+-----------+-------------+-------+---------------------------+
//   | children (8)          | value_sum | visit_count | prior | tile:12 count:12 player:8 |
//   | unique_ptr to array --+--+  (4)   |    (4)      |  (4)  |           (4)             |
//   +-----------------------+--|--------+-------------+-------+---------------------------+
//                              v
//        [ SearchNode tile=a | SearchNode tile=b | ... ]   a < b < ..., `count` entries
//
// A search touches tens of thousands of nodes per move, most of them leaves,
// so the size of an entry is the size of the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "cellset.h"

namespace search {

class SearchNode {
 public:
  SearchNode() = default;

  // --- set by evaluate when the node is expanded ---
  // Player to move at this node; 0 until expanded.
  unsigned player() const { return player_; }
  void set_player(unsigned p) { player_ = p & 0xFFu; }
  bool expanded() const { return count_ != 0; }
  std::span<SearchNode> children() { return {children_.get(), count_}; }
  std::span<const SearchNode> children() const { return {children_.get(), count_}; }
  // Replaces the children by `n` fresh ones (tile and prior to be filled in by
  // the caller, ascending); the old subtree is freed.
  std::span<SearchNode> reset_children(unsigned n) {
    children_ = n != 0 ? std::make_unique<SearchNode[]>(n) : nullptr;
    count_ = n & 0xFFFu;  // n <= kMaxCells
    return children();
  }
  // The child for `tile`, or null.
  SearchNode* child(unsigned tile);

  // --- fixed at creation, as an entry of the parent's array ---
  // The move into this node (0 for a root).
  unsigned tile() const { return tile_; }
  void set_tile(unsigned t) { tile_ = t & 0xFFFu; }  // t < kMaxCells

 private:
  std::unique_ptr<SearchNode[]> children_;

 public:
  // --- changed by the search (backup, root noise) ---
  float value_sum = 0.0f;
  std::uint32_t visit_count = 0;
  // Prior probability of the move into this node; 0 for a root.
  float prior = 0.0f;

 private:
  std::uint32_t tile_ : 12 = 0;
  std::uint32_t count_ : 12 = 0;
  std::uint32_t player_ : 8 = 0;
};

static_assert(vantri::kMaxCells <= (1u << 12), "tile and child count must fit 12 bits");
static_assert(sizeof(SearchNode) == 24, "a node is one 24-byte entry of its parent's array");

inline SearchNode* SearchNode::child(unsigned tile) {
  // Children are ascending by tile: binary search.
  SearchNode* lo = children_.get();
  SearchNode* hi = lo + count_;
  while (lo < hi) {
    SearchNode* mid = lo + (hi - lo) / 2;
    if (mid->tile() < tile) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo != children_.get() + count_ && lo->tile() == tile ? lo : nullptr;
}

}  // namespace search
