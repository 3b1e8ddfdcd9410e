// Tree layouts kept between calls of the routines, so that the many
// forecasts and scores made from one training set (the series of a pooled
// model, a tuning run) build its tree once per process.
#ifndef QUORVANE_TREE_LAYOUTS_H
#define QUORVANE_TREE_LAYOUTS_H

#include "state_index.h"

#include <cstdint>
#include <memory>

// A fingerprint of the first n_used rows of column-major states with
// n_rows rows and n_cols columns.
std::uint64_t states_fingerprint(const double *states, int n_rows,
                                 int n_used, int n_cols);

// The layout kept under `fingerprint` for n_used rows, or null.
std::shared_ptr<const tree_layout> kept_layout(std::uint64_t fingerprint,
                                               int n_used);

// Keeps a layout under `fingerprint`, in place of the least recently used
// one when full. Small layouts are cheap to build and not kept.
void keep_layout(std::uint64_t fingerprint,
                 std::shared_ptr<const tree_layout> layout);

#endif
