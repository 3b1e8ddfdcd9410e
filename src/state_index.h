// An exact nearest-state index over the training states, and the search that
// chooses between it and the full scan.
#ifndef QUORVANE_STATE_INDEX_H
#define QUORVANE_STATE_INDEX_H

#include "nearest_states.h"

// One node of a k-d tree over positions of the leaf order.
struct tree_node {
  int begin, end; // positions in the leaf order
  int right;      // right child; the left child follows; -1 for a leaf
  int min_row;    // lowest training row below this node
};

// The shape of a tree: its nodes and the training row at each position,
// rows ascending within each leaf. Boxes are not part of it: any shape over
// n rows, with boxes taken from the states at hand, is a correct tree for
// any states of n rows; splits chosen for other states only make searches
// slower.
struct tree_layout {
  std::vector<tree_node> nodes;
  std::vector<int> rows;
};

// Work space of one thread's index searches.
struct index_scratch {
  std::vector<float> query;
  std::vector<float> sums;
  std::vector<distance_row> held;
  // Rows that may be among the nearest: each a float sum's bits above the
  // row.
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> seed_bits;
  std::vector<int> near_rows;
};

// A k-d tree over the leading training rows whose values all lie within
// +-STATE_VALUE_LIMIT. It keeps a single-precision copy of those rows, leaf by
// leaf, which serves only to rule rows and boxes out: every bound carries a
// margin for the rounding of both precisions, so a row is dropped only if
// the distance the scan would compute for it is certainly greater than that
// of the k-th row held. Distances of the remaining rows are computed from the
// double-precision matrix exactly as the scan computes them.
class state_index {
public:
  // Builds the index unless it cannot pay (too few rows, one column) or
  // would need more memory than the training states themselves, counting
  // `n_threads` search work spaces; then empty() is true. With
  // `keep_layouts`, the tree's layout is taken from, or kept for, other
  // calls on the same states. `residuals` and `class_probs` (n_rows x
  // n_cols, column-major, or null) are what the searches' callers read of a
  // neighbour besides its distance.
  state_index(const double *train, int n_rows, int n_cols, int min_rows,
              int n_threads, bool keep_layouts,
              const double *residuals = nullptr,
              const double *class_probs = nullptr);
  bool empty() const { return nodes_.empty(); }
  int indexed_rows() const { return n_indexed_; }
  // Whether the tree's layout was kept from an earlier call.
  bool reused_layout() const { return reused_layout_; }
  std::size_t bytes() const;
  void prepare(index_scratch &scratch) const;

  // The k rows among 0 .. n_candidates - 1 that come first by (distance,
  // row), sorted by distance, in `pairs`. `seeds` are distinct candidate
  // rows whose distances give a first bound. Returns false, leaving the
  // search to the scan, where the scan's order could differ from a plain
  // sort in a way the callers would see: two selected rows at the same
  // distance that are not twins. Also false for a query outside the indexed
  // range of values.
  bool nearest(const double *query, int n_candidates, int k, const int *seeds,
               int n_seeds, index_scratch &scratch,
               std::vector<distance_row> &pairs) const;

  // The scan's own k pairs (its heap order included) for a query whose
  // neighbours tie, from a scan of the leading rows and of the rows beyond
  // them near enough to enter. False for a query or rows outside the indexed
  // range.
  bool scan_in_order_near(const double *query, int n_candidates, int k,
                          index_scratch &scratch,
                          std::vector<distance_row> &pairs) const;

  // The scan's own k pairs (its heap order included) for a query the index
  // declined, passing over blocks of consecutive rows whose boxes prove
  // that no row of theirs would enter the scan's heap. False where it
  // cannot help (rows or query outside the indexed range).
  bool scan_in_order(const double *query, int n_candidates, int k,
                     index_scratch &scratch,
                     std::vector<distance_row> &pairs) const;

private:
  using node = tree_node;
  struct radius_search;
  struct nearest_search;
  class order_filter;

  int build(int begin, int end, std::vector<int> &order);
  // Boxes of a layout's nodes from the states at hand, as build() takes
  // them.
  void fill_boxes(const std::vector<int> &order);
  // The single-precision copy of the indexed rows in leaf order, and the
  // largest rounding of a row.
  void copy_values(const std::vector<int> &order);
  // Boxes of consecutive rows for the scan in row order.
  void fill_block_boxes();
  // Leaves the index empty.
  void release();
  // Rows whose residuals and class probabilities are identical bit for
  // bit. At one distance such twins are interchangeable: a neighbour list
  // that orders them differently gives the same weights, draws and
  // densities.
  bool twins(int a, int b) const;
  // The k nearest pairs, unordered, in scratch.held; false if the index
  // cannot answer.
  bool collect_nearest(const double *query, int n_candidates, int k,
                       const int *seeds, int n_seeds,
                       index_scratch &scratch) const;
  // The largest distance of k distinct candidate seeds, which bounds that
  // of the k-th nearest row; infinity with fewer.
  double seed_bound(const double *query, int n_candidates, int k,
                    const int *seeds, int n_seeds,
                    index_scratch &scratch) const;
  // Every pair nearer than `radius`, unordered, in scratch.held; false if
  // they reach 2 * most (or the query is outside the indexed range).
  bool collect_all_within(const double *query, int n_candidates,
                          double radius, int most,
                          index_scratch &scratch) const;
  void offer_rows_in_order(const double *query, int first,
                           index_scratch &scratch,
                           std::vector<distance_row> &pairs) const;
  float box_bound(const float *lo, const float *hi, const float *query) const;
  float node_bound(int n, const float *query) const;
  bool prepare_query(const double *query, index_scratch &scratch,
                     double &error) const;
  template <class Search> void visit(int n, Search &s) const;
  template <class Search> void scan_leaf(const node &leaf, Search &s) const;

  const double *train_;
  int n_rows_, n_cols_, n_indexed_, box_stride_;
  std::size_t n_padded_;
  double copy_error_; // largest Euclidean norm of a row's rounding to float
  bool reused_layout_;
  std::vector<node> nodes_;
  std::vector<float> lower_, upper_; // box of each node, box_stride_ each
  std::vector<int> rows_;            // training row at each position
  std::vector<float> values_;        // column j at j * n_padded_ + position
  std::vector<float> block_lower_, block_upper_; // boxes of consecutive rows
  const double *residuals_, *class_probs_; // null: no row has a twin
};

// How the searches of one call are answered: by the index where it is built
// and the candidates are many enough, else by the scan.
struct search_plan {
  const double *train;
  int n_rows, n_cols;
  const state_index *index; // null: scan only
  int min_candidates;
};

struct search_scratch {
  std::vector<distance_row> pairs;
  index_scratch index;
  double by_index = 0, by_scan = 0, fallbacks = 0, replayed = 0;
};

void prepare_scratch(const search_plan &plan, search_scratch &scratch);

// The neighbours of `query` among rows 0 .. n_candidates - 1, identical to
// nearest_states_in for every input.
void find_nearest_states(const search_plan &plan, const double *query,
                         int n_candidates, int k_neighbors, double state_bw,
                         const int *seeds, int n_seeds,
                         search_scratch &scratch,
                         std::vector<int> &neighbor_rows,
                         std::vector<double> &neighbor_weights);

// Adds the counts of the searches made in the work spaces to `totals`.
template <class Work>
void count_searches(const std::vector<Work> &work, search_totals &totals) {
  for (const Work &w : work) {
    totals.by_index += w.search.by_index;
    totals.by_scan += w.search.by_scan;
    totals.fallbacks += w.search.fallbacks;
    totals.replayed += w.search.replayed;
  }
}

#endif
