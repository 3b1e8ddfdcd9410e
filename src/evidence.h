// Arithmetic of the origin forecasts' evidence (R/calibrate.R): distances
// between quantile grids, linear interpolation row by row, the loss of a
// calibration map, and the quantiles of a forecast distribution's steps. Each
// does the operations of the R code it replaces in the same order, so the
// shares and calibration chosen from them are the same bit for bit.
#ifndef QUORVANE_EVIDENCE_H
#define QUORVANE_EVIDENCE_H

#include "quorvane.h"

// For column-major n_rows x n1 q1 and n_rows x n2 q2: the sum over the
// columns g of q1 of the sum of |q1[r, g] - q2[r, j]| over r and j (r
// fastest), each column's sum accumulated in long double as R's sum() does.
double grid_distance_total(const double *q1, const double *q2, int n_rows,
                           int n1, int n2);

// A row of points (x, y) for interpolation: n values each, x
// non-decreasing, none missing.
struct interpolation_row {
  const double *x, *y;
  int n;
};

// The value at v of the linear interpolation through the row's points,
// constant beyond its ends: stats::approx(x, y, v, rule = 2, ties =
// "ordered") on pairs without missing values, with its bisection, so that
// tied x pick the same point. n >= 2.
double interpolate_at(const interpolation_row &row, double v);

// The origin forecasts' errors as the calibration loss reads them: per
// error (row) the actual value, the median and the log of its step; per
// error and probability level (column-major n_rows x n_probs) the parts of
// the map that do not depend on its parameters. `power` is the host's x^y.
struct calibration_errors {
  int n_rows, n_probs;
  const double *actual, *median, *log_step;
  const double *log_ref1, *log_follow, *side, *sign, *ratio;
  const int *zero;
  const double *probs;
  double scale, pull;
  double (*power)(double, double);
};

// Parameters of the calibration map, in this order.
enum calibration_parameter {
  cal_level,
  cal_growth,
  cal_follow,
  cal_shape,
  cal_skew,
  n_calibration_parameters
};

// Room the loss reuses from one evaluation to the next.
struct calibration_scratch {
  std::vector<double> terms, log_widths, widths;
  std::vector<char> known;
};

// The mean pinball loss of the mapped quantiles in units of `scale`, plus
// `pull` times the squared distance of `params` from `identity`, with the
// operations and their order of the same loss written in R (the map of
// mapped_offsets() in R/calibrate.R) and R's long double mean() and sum().
double calibration_loss(const calibration_errors &e, const double *params,
                        const double *identity, calibration_scratch &scratch);

// The quantiles at probs[0 .. n_probs - 1] of one step of n > 0 sorted
// values with running weight sums `cdf`, into out: the first value whose
// running sum reaches p (the last value past the end), the first value for
// p <= 0 and the last for p >= 1; NaN for a NaN p. Running sums with a NaN
// or out of order are first replaced by the running maximum of the sums
// with NaN taken as 0, in `repaired`. As step_mixture_quantile() in
// R/forecast.R.
void step_quantiles(const double *values, const double *cdf, int n,
                    const double *probs, int n_probs, double *out,
                    std::vector<double> &repaired);

#endif
