// Window state, robust scale, standardisation and the softmax gate: what a
// window tells of where the series goes next, and how sure the gate is of
// each anchor.
#include "window_state.h"

namespace {

const double ONE_THIRD = 1.0 / 3.0;

// Median of m >= 1 sorted values.
double sorted_median(const double *s, int m) {
  // For m = 4 this averages s[1] and s[2].
  if (m % 2 == 1)
    return s[m / 2];
  return (s[m / 2 - 1] + s[m / 2]) * 0.5;
}

// The median of the sorted values (NaN last), by selection alone. Values that
// tie in that order are equal or both NaN, and the absolute values it is
// used on carry no sign, so any NaN-free median equals the sorted one bit
// for bit; a NaN median makes the scale unusable whatever its bits.
double unsorted_median(std::vector<double> &values) {
  const int m = static_cast<int>(values.size());
  const std::vector<double>::iterator upper = values.begin() + m / 2;
  // After selection nothing before `upper` sorts after it, so for even m the lower middle value is
  // the largest of the front part. {4, 1, 3, 2} gives upper 3 and lower 2, hence 2.5. The vector
  // is left reordered.
  std::nth_element(values.begin(), upper, values.end(), nan_last_order());
  if (m % 2 == 1)
    return *upper;
  const double lower =
      *std::max_element(values.begin(), upper, nan_last_order());
  return (lower + *upper) * 0.5;
}

// Plain < is not a valid sort order once NaN is present, hence the special comparison.
void sort_nan_last(std::vector<double> &values) {
  std::sort(values.begin(), values.end(), nan_last_order());
}

// Sample quantile, definition 8 (median-unbiased), of m sorted values.
double quantile_type8(const std::vector<double> &s, double p) {
  const int m = static_cast<int>(s.size());
  if (m == 0)
    return missing_value();
  if (m == 1)
    return s[0];
  if (p <= 0.0)
    return s[0];
  if (p >= 1.0)
    return s[m - 1];
  // h is a 1-based position. With m = 10 and p = 0.25 it is about 2.917, so the result is 0.083 *
  // s[1] + 0.917 * s[2].
  const double h = (m + ONE_THIRD) * p + ONE_THIRD;
  // A NaN p passes both range checks above and must stop here, before the conversion to int.
  if (std::isnan(h))
    return missing_value();
  // These two clamps leave k between 1 and m - 1, which keeps both s[k - 1] and s[k] in range.
  if (h <= 1.0)
    return s[0];
  if (h >= m)
    return s[m - 1];
  const int k = static_cast<int>(std::floor(h));
  const double g = h - k;
  return (1.0 - g) * s[k - 1] + g * s[k];
}

// Sample quantile, definition 7, for a position h = 1 + (m - 1) p computed by
// the caller (the two quartiles group that product differently).
double quantile_type7_at(const std::vector<double> &s, double h) {
  // Needs m >= 1. For m = 4 the upper quartile has h = 3.25, giving 0.75 * s[2] + 0.25 * s[3].
  const int m = static_cast<int>(s.size());
  if (m == 1)
    return s[0];
  const int k = static_cast<int>(std::floor(h));
  if (k <= 0)
    return s[0];
  if (k >= m)
    return s[m - 1];
  const double g = h - k;
  return (1.0 - g) * s[k - 1] + g * s[k];
}

bool usable_scale(double scale) {
  return is_finite(scale) && scale >= WINDOW_SCALE_FLOOR;
}

} // namespace

void calculate_state(const double *window, int window_len,
                     const double *anchor_probs, int n_probs,
                     bool relative_state, std::vector<double> &anchor_values,
                     double &window_scale,
                     std::vector<double> &state_features) {
  std::vector<double> sorted_window;
  sort_window(window, window_len, sorted_window);
  calculate_state_sorted(window, window_len, sorted_window, anchor_probs,
                         n_probs, relative_state, anchor_values, window_scale,
                         state_features);
}

void sort_window(const double *window, int n,
                 std::vector<double> &sorted_window) {
  sorted_window.assign(window, window + n);
  sort_nan_last(sorted_window);
}

// x == x fails for NaN. Zeros are refused because 0.0 and -0.0 compare equal yet differ in bits,
// so their sorted order is not fixed.
bool is_sort_unique(double x) { return x == x && x != 0.0; }

// A single merge pass in linear time. From {1, 3, 5, 7}, dropping 3 and adding 6 gives {1, 5, 6,
// 7}. sorted_before must not be the storage of sorted_window, since writes can run ahead of reads.
// After a false return the output may be partly filled and must be rebuilt with sort_window.
bool sorted_window_after_shift(const double *sorted_before, int n,
                               double dropped, double added,
                               std::vector<double> &sorted_window) {
  if (!is_sort_unique(dropped) || !is_sort_unique(added))
    return false;
  sorted_window.resize(n);
  // Copies the values before `dropped`, then the rest shifted by one, with
  // `added` put before the first greater value.
  int at = 0;
  bool was_dropped = false, was_added = false;
  for (int i = 0; i < n; i++) {
    const double v = sorted_before[i];
    // Only the first match is skipped, so other copies of a repeated value stay.
    if (!was_dropped && v == dropped) {
      was_dropped = true;
      continue;
    }
    if (!was_added && added < v) {
      // Without a match for `dropped` there would be n + 1 values to store; these checks stop the
      // write past the end.
      if (at == n)
        return false;
      sorted_window[at++] = added;
      was_added = true;
    }
    if (at == n)
      return false;
    sorted_window[at++] = v;
  }
  // No remaining value was greater than `added`, so it goes last.
  if (!was_added) {
    if (at == n)
      return false;
    sorted_window[at++] = added;
  }
  return was_dropped && at == n;
}

bool sorted_window_is_unique(const std::vector<double> &sorted_window) {
  for (const double v : sorted_window)
    if (!is_sort_unique(v))
      return false;
  return true;
}

// Needs window_len >= 1 and sorted_window holding the same values as window. The original order is
// still needed for the trend and the last value.
void calculate_state_sorted(const double *window, int window_len,
                            const std::vector<double> &sorted_window,
                            const double *anchor_probs, int n_probs,
                            bool relative_state,
                            std::vector<double> &anchor_values,
                            double &window_scale,
                            std::vector<double> &state_features) {
  const int n = window_len;
  const int n_anchors = n_probs + 5;

  double sum = 0.0;
  for (int i = 0; i < n; i++)
    sum += window[i];
  const double window_mean = sum / n;
  const double window_median = sorted_median(sorted_window.data(), n);

  // Least squares line over times 1 to n, read off at n + 1. For {2, 4, 6}, t_bar is 2, s_xy 4 and
  // s_xx 2, so the slope is 2 and the next value 8.
  const double t_bar = 0.5 * (n + 1);
  double s_xy = 0.0, s_xx = 0.0;
  for (int i = 0; i < n; i++) {
    const double d = static_cast<double>(i + 1) - t_bar;
    s_xy += (window[i] - window_mean) * d;
    s_xx += d * d;
  }
  // A window of one value has s_xx = 0; the slope is then 0 and the trend equals the mean.
  const double slope = (is_finite(s_xx) && s_xx > 0.0) ? s_xy / s_xx : 0.0;
  const double trend_next = ((n + 1) - t_bar) * slope + window_mean;

  window_scale =
      robust_scale(window, n, sorted_window, window_median, window_mean);

  // This order is also that of the state features, so stored centres, scales and gate coefficients
  // have to follow it.
  anchor_values.resize(n_anchors);
  anchor_values[0] = window_mean;
  anchor_values[1] = window_median;
  anchor_values[2] = sorted_window[0];
  anchor_values[3] = sorted_window[n - 1];
  anchor_values[4] = trend_next;
  for (int j = 0; j < n_probs; j++)
    anchor_values[5 + j] = quantile_type8(sorted_window, anchor_probs[j]);

  state_features.resize(n_anchors);
  if (relative_state) {
    // Relative features are distances from the last value in units of the window scale. For {2, 4,
    // 6} the scale is 2.9652, so the mean becomes (4 - 6) / 2.9652, about -0.674.
    const double last = window[n - 1];
    for (int i = 0; i < n_anchors; i++)
      state_features[i] = (anchor_values[i] - last) / window_scale;
  } else {
    for (int i = 0; i < n_anchors; i++)
      state_features[i] = anchor_values[i];
  }
}

// Tries ever less robust measures of spread until one is finite and reaches the floor. For {5, 5,
// 5, 5, 9} the median deviation and the quartile range are both 0, while the standard deviation is
// about 1.79.
double robust_scale(const double *window, int window_len,
                    const std::vector<double> &sorted_window, double center,
                    double mean) {
  const int n = window_len;

  std::vector<double> deviations(n);
  for (int i = 0; i < n; i++)
    deviations[i] = std::fabs(window[i] - center);
  // The factor puts the median absolute deviation on the scale of a standard deviation for normal
  // data; 1.349 does the same for the quartile range.
  const double mad = unsorted_median(deviations) * 1.4826;
  if (usable_scale(mad))
    return mad;

  const double upper = quantile_type7_at(sorted_window, 0.75 * (n - 1) + 1.0);
  const double lower = quantile_type7_at(sorted_window, (n - 1) * 0.25 + 1.0);
  const double iqr = (upper - lower) / 1.349;
  if (usable_scale(iqr))
    return iqr;

  // The divisor n - 1 needs at least two values.
  if (n >= 2) {
    double ss = 0.0;
    for (int i = 0; i < n; i++) {
      const double d = window[i] - mean;
      ss += d * d;
    }
    const double sd = std::sqrt(ss / (n - 1));
    if (usable_scale(sd))
      return sd;
  }

  const double quarter_range = (sorted_window[n - 1] - sorted_window[0]) * 0.25;
  if (usable_scale(quarter_range))
    return quarter_range;

  // Reached by constant windows, among others: the scale grows with the level, and the 1.0 keeps
  // it above zero near a level of 0. A NaN center stays NaN, as std::max returns its first
  // argument when the comparison is false.
  return std::max(std::fabs(center), 1.0) * WINDOW_SCALE_FLOOR;
}

void standardize_features(const std::vector<double> &state_features,
                          const double *center, const double *scale,
                          std::vector<double> &standardized_state) {
  const std::size_t n = state_features.size();
  standardized_state.resize(n);
  for (std::size_t i = 0; i < n; i++)
    standardized_state[i] = (state_features[i] - center[i]) / scale[i];
}

void softmax_gate_std(const std::vector<double> &standardized_state,
                      const double *coef, int n_coef_rows,
                      std::vector<double> &gate_probs) {
  const int k = static_cast<int>(standardized_state.size());
  gate_probs.resize(k);
  if (k == 0)
    return;

  double max_score = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < k; i++) {
    // Column i holds the intercept of class i followed by one weight per feature. The cast makes
    // the offset a wide product, not an int one.
    const double *column = coef + static_cast<std::ptrdiff_t>(n_coef_rows) * i;
    double score = column[0];
    for (int j = 0; j < k; j++)
      score += column[j + 1] * standardized_state[j];
    gate_probs[i] = score;
    if (score > max_score)
      max_score = score;
  }
  double total = 0.0;
  for (int j = 0; j < k; j++) {
    // Subtracting the largest score leaves the ratios unchanged and keeps exp from overflowing.
    // Scores 1000 and 999 become 1 and 0.368, hence about 0.731 and 0.269.
    gate_probs[j] = std::exp(gate_probs[j] - max_score);
    total += gate_probs[j];
  }
  // A NaN score makes total NaN, and the classes then share the probability equally.
  if (is_finite(total) && total > 0.0) {
    for (int j = 0; j < k; j++)
      gate_probs[j] /= total;
  } else {
    for (int j = 0; j < k; j++)
      gate_probs[j] = 1.0 / static_cast<double>(k);
  }
}

double adaptive_persistence(const double *state, const double *prev_state,
                            int n_anchors, double rho_min, double rho_max,
                            double rho_decay) {
  double d_sq = 0.0;
  for (int j = 0; j < n_anchors; j++) {
    const double diff = state[j] - prev_state[j];
    d_sq += diff * diff;
  }
  d_sq = d_sq / static_cast<double>(n_anchors);
  double rho =
      (rho_max - rho_min) * std::exp(-std::sqrt(d_sq) / rho_decay) + rho_min;
  // NaN has to be replaced before the clamps, whose comparisons would let it through.
  if (!is_finite(rho))
    rho = rho_min;
  if (rho > rho_max)
    rho = rho_max;
  if (rho < rho_min)
    rho = rho_min;
  return rho;
}

void blend_class_probs(const double *prev_probs,
                       const std::vector<double> &gate_probs, double rho,
                       double *blended) {
  const int k = static_cast<int>(gate_probs.size());
  double sum = 0.0;
  for (int j = 0; j < k; j++) {
    // With rho = 0.25, an inherited 0.5 and a current 0.9 give 0.125 + 0.675 = 0.8.
    blended[j] = prev_probs[j] * rho + gate_probs[j] * (1.0 - rho);
    sum += blended[j];
  }
  // Runs only once sum is complete; a sum that is not finite or not positive gives equal
  // probabilities.
  for (int j = 0; j < k; j++)
    blended[j] = (!is_finite(sum) || sum <= 0.0) ? 1.0 / static_cast<double>(k)
                                                 : blended[j] / sum;
}
