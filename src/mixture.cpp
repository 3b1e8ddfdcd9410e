// The step mixture and its summary.
#include "mixture.h"

namespace {

// Orders the bit patterns of doubles as the values themselves, -0 before +0
// (which only tie detection below needs to equal).
std::uint64_t ordered_bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

// The ascending order of `values` by a radix sort, when no value is NaN and
// no two are equal: the order is then unique, so it is the one any sort
// gives. False otherwise, with `order` in no particular state.
bool radix_order_of_distinct(const std::vector<double> &values,
                             std::vector<int> &order) {
  const int n = static_cast<int>(values.size());
  std::vector<std::uint64_t> keys(n), keys_out(n);
  std::vector<int> order_out(n);
  std::vector<int> counts(8 * 256, 0);
  for (int c = 0; c < n; c++) {
    if (values[c] != values[c])
      return false;
    const std::uint64_t u = ordered_bits(values[c]);
    keys[c] = u;
    order[c] = c;
    for (int b = 0; b < 8; b++)
      counts[b * 256 + ((u >> (8 * b)) & 255)]++;
  }
  for (int b = 0; b < 8 && n > 0; b++) {
    int *bucket = counts.data() + b * 256;
    if (bucket[(keys[0] >> (8 * b)) & 255] == n)
      continue; // every key has this byte
    int start = 0;
    for (int d = 0; d < 256; d++) {
      const int size = bucket[d];
      bucket[d] = start;
      start += size;
    }
    for (int i = 0; i < n; i++) {
      const int at = bucket[(keys[i] >> (8 * b)) & 255]++;
      keys_out[at] = keys[i];
      order_out[at] = order[i];
    }
    keys.swap(keys_out);
    std::copy(order_out.begin(), order_out.end(), order.begin());
  }
  for (int i = 1; i < n; i++)
    if (values[order[i]] == values[order[i - 1]])
      return false;
  return true;
}

// The cells' ascending order by value. Equal values (or NaN) leave their
// order to the library's sort.
void order_by_value(const std::vector<double> &values,
                    std::vector<int> &order) {
  if (radix_order_of_distinct(values, order))
    return;
  const int n = static_cast<int>(values.size());
  for (int c = 0; c < n; c++)
    order[c] = c;
  std::sort(order.begin(), order.end(), value_nan_last_order{values.data()});
}

} // namespace

void normalize_weights(std::vector<double> &weights) {
  double total = 0.0;
  for (std::size_t c = 0; c < weights.size(); c++)
    total += weights[c];
  for (std::size_t c = 0; c < weights.size(); c++)
    weights[c] = weights[c] / total;
}

double mixture_quantile(const double *values, const double *cdf, int n,
                        double p) {
  if (p <= 0.0)
    return values[0];
  if (p >= 1.0)
    return values[n - 1];
  return values[first_reaching(cdf, n, p)];
}

void summarise_step(const std::vector<double> &component_values,
                    const std::vector<double> &component_weights,
                    std::vector<int> &value_order, const double *summary_probs,
                    int n_summary, double *values, double *weights, double *cdf,
                    summary_row summary) {
  const int n = static_cast<int>(component_values.size());
  order_by_value(component_values, value_order);

  double running = 0.0, mean = 0.0;
  for (int m = 0; m < n; m++) {
    const int o = value_order[m];
    values[m] = component_values[o];
    weights[m] = component_weights[o];
    running = running + weights[m];
    cdf[m] = running;
    mean = mean + values[m] * weights[m];
  }
  cdf[n - 1] = 1.0;

  double variance = 0.0;
  for (int m = 0; m < n; m++)
    variance = variance + weights[m] * (values[m] - mean) * (values[m] - mean);

  summary[0] = mean;
  summary[1] = values[first_reaching(cdf, n, 0.5)];
  summary[2] = std::sqrt(variance);
  for (int j = 0; j < n_summary; j++)
    summary[3 + j] = mixture_quantile(values, cdf, n, summary_probs[j]);
}
