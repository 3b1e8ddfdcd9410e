// Arithmetic of the origin forecasts' evidence (R/calibrate.R): distances
// between quantile grids and linear interpolation row by row. Each does the
// operations of the R code it replaces in the same order, so the shares and
// calibration chosen from them are the same bit for bit.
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

#endif
