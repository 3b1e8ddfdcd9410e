// Resampling of the step's (path, anchor) cells into the next step's paths,
// and the trace-back of every final path through its ancestors. A cell's
// index is path * n_anchors + anchor.
#ifndef QUORVANE_RESAMPLING_H
#define QUORVANE_RESAMPLING_H

#include "quorvane.h"

const int MODE_SYSTEMATIC = 0;
const int MODE_ANCHOR_STRATIFIED = 2;
const int MODE_OWN_LINEAGE = 3;

// Whole numbers of offspring per anchor that add up to total_offspring, by
// largest remainders of the cleaned, normalised weights.
std::vector<int> anchor_offspring_counts(std::vector<double> anchor_weights,
                                         int total_offspring);
// Fisher-Yates from the end: indices.size() - 1 uniform draws.
void shuffle_indices(std::vector<int> &indices, const host_calls &host);
// nsim cells: each anchor's share of the paths, chosen systematically along
// its column of weights, then shuffled.
std::vector<int>
anchor_stratified_resample(const std::vector<double> &cell_weights, int nsim,
                           int n_anchors, const host_calls &host);

// The cell each new path continues, by `resample_mode`: 0 systematic, 2
// anchor-stratified on `path_class_probs`, 3 path i's own cell of an anchor
// drawn from its row of `path_class_probs`, any other value multinomial on
// the normalised `cell_weights`. `cumulative` is scratch.
void choose_ancestors(int resample_mode,
                      const std::vector<double> &cell_weights,
                      const std::vector<double> &path_class_probs, int nsim,
                      int n_anchors, std::vector<double> &cumulative,
                      std::vector<int> &cell_ancestors, const host_calls &host);

// The choice made for every new path at every step: its parent path, its
// anchor (0-based) and the value it took; nsim x horizon, step s at s * nsim.
struct ancestry {
  int nsim, horizon;
  std::vector<int> parent, anchor;
  std::vector<double> value;

  ancestry(int nsim_, int horizon_)
      : nsim(nsim_), horizon(horizon_),
        parent(static_cast<std::size_t>(nsim_) * horizon_, 0),
        anchor(parent.size(), 0), value(parent.size(), 0.0) {}
  std::size_t at(int s, int path) const {
    return static_cast<std::size_t>(s) * nsim + path;
  }
};

// Every final path's lineage, followed back from the last step: the values
// and the 1-based anchors, into column-major nsim x horizon arrays.
void trace_back(const ancestry &chosen, double *simulations,
                int *selected_anchor);

#endif
