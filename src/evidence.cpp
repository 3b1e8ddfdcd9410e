// Distances between quantile grids and interpolation for the evidence of
// the origin forecasts.
#include "evidence.h"

double grid_distance_total(const double *q1, const double *q2, int n_rows,
                           int n1, int n2) {
  const std::size_t rows = static_cast<std::size_t>(n_rows);
  double total = 0.0;
  for (int g = 0; g < n1; g++) {
    const double *column = q1 + rows * g;
    long double sum = 0.0;
    for (int j = 0; j < n2; j++) {
      const double *other = q2 + rows * j;
      for (std::size_t r = 0; r < rows; r++)
        sum += std::fabs(column[r] - other[r]);
    }
    total += static_cast<double>(sum);
  }
  return total;
}

double interpolate_at(const interpolation_row &row, double v) {
  if (std::isnan(v))
    return v;
  const double *x = row.x, *y = row.y;
  int i = 0, j = row.n - 1;
  if (v < x[i])
    return y[0];
  if (v > x[j])
    return y[row.n - 1];
  while (i < j - 1) {
    const int ij = (i + j) / 2;
    if (v < x[ij])
      j = ij;
    else
      i = ij;
  }
  if (v == x[j])
    return y[j];
  if (v == x[i])
    return y[i];
  return y[i] + (y[j] - y[i]) * ((v - x[i]) / (x[j] - x[i]));
}
