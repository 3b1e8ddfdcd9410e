// The nearest-state search by a full scan, and the pieces of it that the
// index replays.
#ifndef QUORVANE_NEAREST_STATES_H
#define QUORVANE_NEAREST_STATES_H

#include "quorvane.h"

// The search over a raw column-major n_rows x n_cols matrix, with the
// caller's pair buffer so that repeated searches allocate nothing.
void nearest_states_in(const double *query, const double *train, int n_rows,
                       int n_cols, int n_candidates, int k_neighbors,
                       double state_bw, std::vector<distance_row> &heap,
                       std::vector<int> &neighbor_rows,
                       std::vector<double> &neighbor_weights);
// Rules out blocks of consecutive rows (block b holds rows b * block_rows()
// onwards) whose every row has a distance above `root_distance`.
class row_block_filter {
public:
  virtual ~row_block_filter() {}
  virtual int block_rows() const = 0;
  virtual bool rules_out(int block, double root_distance) const = 0;
};
// The k pairs of the scan, sorted by distance: the first k rows fill a heap
// and every later row, in order, competes for its root; blocks that
// `filter` (if any) rules out are passed over.
void scan_nearest_pairs(const double *query, const double *train, int n_rows,
                        int n_cols, int n_candidates, int k,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap);
// The scan above in two parts: the heap after rows 0 .. n_candidates - 1,
// unsorted; then the listed rows offered to that full heap in the given
// order, as the scan offers its rows; sort_pairs_by_distance ends the scan.
void scan_heap(const double *query, const double *train, int n_rows, int n_cols,
               int n_candidates, int k, const row_block_filter *filter,
               std::vector<distance_row> &heap);
// The scan's full heap carried on over rows first .. last - 1.
void continue_scan_heap(const double *query, const double *train, int n_rows,
                        int n_cols, int first, int last,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap);
void offer_rows_to_heap(const double *query, const double *train, int n_rows,
                        int n_cols, const int *rows, int n_listed,
                        std::vector<distance_row> &heap);
void sort_pairs_by_distance(std::vector<distance_row> &pairs);
// Rows and kernel weights of k pairs sorted by distance.
void neighbours_from_pairs(const std::vector<distance_row> &pairs, int k,
                           double state_bw, std::vector<int> &neighbor_rows,
                           std::vector<double> &neighbor_weights);
// Mean squared difference between the query and row r, as every search
// computes it.
double state_distance(const double *query, const double *train, int n_rows,
                      int n_cols, int r);

#endif
