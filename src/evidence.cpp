// Distances between quantile grids, interpolation, the calibration loss and
// step quantiles for the evidence of the origin forecasts and the forecast.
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
    // Each column's sum is rounded to double before it joins the double total; carrying long
    // double across columns could change the last bits.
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
  // Keeps x[i] <= v <= x[j] until the two are adjacent. A v equal to x[ij] moves i up, so among
  // tied x the last point wins: with x = 1, 2, 2, 3 and v = 2, i ends at 2 and y[2] is returned.
  while (i < j - 1) {
    const int ij = (i + j) / 2;
    if (v < x[ij])
      j = ij;
    else
      i = ij;
  }
  // The equality tests also keep the division below from meeting tied ends, where x[j] - x[i]
  // would be 0.
  if (v == x[j])
    return y[j];
  if (v == x[i])
    return y[i];
  return y[i] + (y[j] - y[i]) * ((v - x[i]) / (x[j] - x[i]));
}

// mean() of doubles: a long double sum, then the mean of the deviations
// from it added back.
static double r_mean(const double *x, std::size_t n) {
  long double s = 0.0;
  for (std::size_t i = 0; i < n; i++)
    s += x[i];
  s /= n;
  // An infinite mean skips the correction, which would add an opposite infinity and give NaN.
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0.0;
    for (std::size_t i = 0; i < n; i++)
      t += (x[i] - s);
    s += t / n;
  }
  return static_cast<double>(s);
}

double calibration_loss(const calibration_errors &e, const double *params,
                        const double *identity, calibration_scratch &scratch) {
  const std::size_t rows = static_cast<std::size_t>(e.n_rows);
  const std::size_t n = rows * e.n_probs;
  const double exponent = std::exp(params[cal_shape]);
  std::vector<double> &terms = scratch.terms;
  terms.resize(n);
  // A row's values on one side share their width: its exp is computed once
  // for each side, and again only if the inputs differ.
  std::vector<double> &log_widths = scratch.log_widths;
  std::vector<double> &width_of = scratch.widths;
  std::vector<char> &known = scratch.known;
  log_widths.resize(2 * rows);
  width_of.resize(2 * rows);
  // New slots hold log width 0 and width 0, so without the flag a real log width of 0 would give
  // width 0 instead of 1.
  known.assign(2 * rows, 0);
  for (std::size_t k = 0; k < n; k++) {
    const std::size_t i = k % rows;
    const double log_width =
        e.log_ref1[k] + params[cal_follow] * e.log_follow[k] +
        params[cal_level] + params[cal_growth] * e.log_step[i] +
        e.side[k] * params[cal_skew];
    // Two slots per row, the odd one for a positive side: row 3 uses 6 or 7.
    const std::size_t slot = 2 * i + (e.side[k] > 0);
    if (!known[slot] || log_widths[slot] != log_width) {
      log_widths[slot] = log_width;
      width_of[slot] = std::exp(log_width);
      known[slot] = 1;
    }
    double out = e.sign[k] * width_of[slot] * e.power(e.ratio[k], exponent);
    // Overrides the product even where it is NaN or infinite.
    if (e.zero[k])
      out = 0.0;
    const double d = e.actual[i] - (e.median[i] + out);
    // With p = 0.9, d = 2 costs 1.8 and d = -2 costs 0.2.
    terms[k] = d * (e.probs[k / rows] - (d < 0 ? 1.0 : 0.0));
  }
  const double loss = r_mean(terms.data(), n) / e.scale;
  long double squares = 0.0;
  for (int j = 0; j < n_calibration_parameters; j++) {
    const double delta = params[j] - identity[j];
    squares += delta * delta;
  }
  return loss + e.pull * static_cast<double>(squares);
}

void step_quantiles(const double *values, const double *cdf, int n,
                    const double *probs, int n_probs, double *out,
                    std::vector<double> &repaired) {
  bool usable = true;
  for (int i = 0; i < n && usable; i++)
    usable = !std::isnan(cdf[i]) && (i == 0 || !(cdf[i - 1] > cdf[i]));
  if (!usable) {
    repaired.resize(n);
    double top = 0.0;
    for (int i = 0; i < n; i++) {
      const double c = std::isnan(cdf[i]) ? 0.0 : cdf[i];
      // Sums 0.2, NaN, 0.1, 0.7 become 0.2, 0.2, 0.2, 0.7, the order the binary search below
      // relies on.
      top = i == 0 ? c : std::max(top, c);
      repaired[i] = top;
    }
    cdf = repaired.data();
  }
  for (int j = 0; j < n_probs; j++) {
    const double p = probs[j];
    if (std::isnan(p)) {
      out[j] = p;
    } else if (p <= 0.0) {
      out[j] = values[0];
    } else if (p >= 1.0) {
      out[j] = values[n - 1];
    } else {
      const int below =
          static_cast<int>(std::lower_bound(cdf, cdf + n, p) - cdf);
      // For sums 0.2, 0.5, 0.9, p = 0.5 finds index 1, while p = 0.95 finds 3, capped to 2.
      out[j] = values[std::min(below, n - 1)];
    }
  }
}
