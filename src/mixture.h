// The mixture of a step's (path, anchor) cells: sorted by value, with its
// weights and cumulative weights, summarised by its mean, median, standard
// deviation and quantiles.
#ifndef QUORVANE_MIXTURE_H
#define QUORVANE_MIXTURE_H

#include "quorvane.h"

// Divides every weight by their sum (in index order), whatever it is.
void normalize_weights(std::vector<double> &weights);

// The first of n sorted values whose cumulative weight reaches p; the
// smallest for p <= 0, the largest for p >= 1. No interpolation.
double mixture_quantile(const double *values, const double *cdf, int n,
                        double p);

// Where a step's summary goes: a row of a column-major matrix, its columns
// `stride` apart (mean, median, standard deviation, then one quantile per
// probability).
struct summary_row {
  double *first;
  std::ptrdiff_t stride;
  double &operator[](std::ptrdiff_t column) const {
    return first[column * stride];
  }
};

// Sorts the step's cells by value into the step mixture (values, weights,
// cdf: n each, the cdf's last entry 1) and writes the step's summary.
// `value_order` is scratch of n entries.
void summarise_step(const std::vector<double> &component_values,
                    const std::vector<double> &component_weights,
                    std::vector<int> &value_order, const double *summary_probs,
                    int n_summary, double *values, double *weights, double *cdf,
                    summary_row summary);

#endif
