// Exact nearest-state index: a k-d tree with a single-precision copy of the
// training states that rules rows out, and double-precision distances for
// the rows it cannot rule out.
#include "state_index.h"
#include "tree_layouts.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Leaves hold at most this many rows (one bit each in a 64-bit mask); every
// leaf but the last starts and ends at a multiple of 8 positions, so a leaf
// is read in whole blocks of 8.
const int LEAF_ROWS = 64;
const int BLOCK = 8;
// Consecutive rows under one box for the scan in row order.
const int ORDER_BLOCK_ROWS = 32;
// A query whose neighbours tie replays the scan over a prefix of about
// PREFIX_FACTOR * sqrt(n k) of the n rows, then over the rows beyond it
// that could still enter, if fewer than about 2 * WIDE_FACTOR * k. Rows read
// in order cost far less each than rows found through the index, hence a
// prefix longer than the sqrt(n k) that would balance their numbers.
const int WIDE_FACTOR = 16;
// A k-nearest search holds at most this many times k rows (plus a leaf).
const std::size_t MOST_HELD_FACTOR = 8;
const double PREFIX_FACTOR = 4.0;

// Rows and queries with a value beyond this are left to the scan: within it
// no single-precision difference, square or sum can overflow.
const double STATE_VALUE_LIMIT = 1e15;

int lowest_bit(std::uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctzll(x);
#else
  int t = 0;
  while (!(x & 1u)) {
    x >>= 1;
    t++;
  }
  return t;
#endif
}

int round_up_to_block(int n) { return (n + BLOCK - 1) / BLOCK * BLOCK; }

bool representable(double x) { return std::fabs(x) <= STATE_VALUE_LIMIT; }

// Upper bound of the Euclidean norm of x - float(x) over n values at
// `stride` apart. The differences are exact; the factor and the term cover
// the rounding of the sum and the root and any underflow of the squares.
double float_copy_error(const double *x, std::size_t stride, int n) {
  double sum = 0.0;
  for (int j = 0; j < n; j++) {
    const double v = x[stride * j];
    const double d = v - static_cast<double>(static_cast<float>(v));
    sum += d * d;
  }
  return std::sqrt(sum) * (1.0 + 1e-9) + 1e-150;
}

// The single-precision sum of squares, computed in any of the ways below,
// of a row or of a box's gaps is at most (1 + gamma) times its exact value
// in single precision plus n_cols * 1e-44 (roundings of subnormals), with
// gamma = (n_cols + 4) * 2^-23. This returns a float t such that a sum above
// t proves that the row (or every row of the box) has a double-precision
// distance, as the scan computes it, above tau: its exact squared Euclidean
// distance then exceeds n_cols * tau * (1 + 1e-9) + 1e-300, which the
// rounding of the double-precision sum and division (relative error below
// (n_cols + 3) * 2^-53) cannot bring down to tau. `error` bounds the
// distance between the rows and the query and their float copies.
float pruning_threshold(double tau, int n_cols, double error) {
  if (!(tau < std::numeric_limits<double>::infinity()))
    return std::numeric_limits<float>::infinity();
  const double c = static_cast<double>(n_cols);
  const double gamma = (c + 4.0) * std::ldexp(1.0, -23);
  const double radius =
      std::sqrt(c * tau * (1.0 + 1e-9) + 1e-300) * (1.0 + 1e-12) + error;
  const double t = radius * radius * (1.0 + gamma) * (1.0 + 1e-12) + c * 1e-44;
  if (!(t < static_cast<double>(FLT_MAX) * 0.5))
    return std::numeric_limits<float>::infinity();
  float f = static_cast<float>(t);
  if (static_cast<double>(f) < t)
    f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// The inverse of pruning_threshold: an upper bound of the double-precision
// distance, as the scan computes it, of a row whose single-precision sum is
// `sum`. That sum is at least (1 - gamma) times the exact squared distance
// between the float copies, less n_cols * 1e-44; the copies lie within
// `error` of the exact distance; and the scan's sum and division add a
// relative error below (n_cols + 3) * 2^-53 and an absolute one below 1e-300.
double distance_bound_of_sum(float sum, int n_cols, double error) {
  const double c = static_cast<double>(n_cols);
  const double gamma = (c + 4.0) * std::ldexp(1.0, -23);
  if (!(gamma < 0.5) || !(sum < std::numeric_limits<float>::infinity()))
    return std::numeric_limits<double>::infinity();
  const double exact =
      std::sqrt((static_cast<double>(sum) + c * 1e-44) / (1.0 - gamma)) *
          (1.0 + 1e-12) +
      error;
  return exact * exact / c * (1.0 + 1e-9) * (1.0 + 1e-12) + 1e-300;
}

// The smallest and largest single-precision values of a column over the rows
// at positions begin .. end - 1 of `order`.
void float_range(const double *column, const std::vector<int> &order,
                 int begin, int end, float &lo, float &hi) {
  lo = std::numeric_limits<float>::infinity();
  hi = -lo;
  for (int t = begin; t < end; t++) {
    const float v = static_cast<float>(column[order[t]]);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
}

// A row and its single-precision sum in one word that orders by the sum: a
// sum is never negative, so its bits order as its value.
std::uint64_t sum_key(float sum, int r) {
  std::uint32_t bits;
  std::memcpy(&bits, &sum, sizeof bits);
  return (static_cast<std::uint64_t>(bits) << 32) |
         static_cast<std::uint32_t>(r);
}

float key_sum(std::uint64_t key) {
  const std::uint32_t bits = static_cast<std::uint32_t>(key >> 32);
  float sum;
  std::memcpy(&sum, &bits, sizeof sum);
  return sum;
}

int key_row(std::uint64_t key) {
  return static_cast<int>(static_cast<std::uint32_t>(key));
}

#ifdef QUORVANE_LANES
// Bit i set where lane i of `sums` is not above `threshold`.
inline __attribute__((always_inline)) std::uint64_t
lanes_within(const eight_sums &sums, float threshold) {
#if defined(__SSE__)
  typedef int eight_flags __attribute__((vector_size(32)));
  const eight_flags within = sums <= threshold;
  four_floats low, high;
  std::memcpy(&low, &within, sizeof low);
  std::memcpy(&high, reinterpret_cast<const char *>(&within) + sizeof low,
              sizeof high);
  return static_cast<std::uint64_t>(__builtin_ia32_movmskps(low) |
                                    (__builtin_ia32_movmskps(high) << 4));
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < BLOCK; i++)
    mask |= std::uint64_t(sums[i] <= threshold) << i;
  return mask;
#endif
}

// The sums of N consecutive blocks of 8 rows from position `begin`, column
// by column, so that each column's query value is read once and the blocks'
// sums proceed side by side; returns the mask of those not above
// `threshold`, from bit 0.
template <int N>
inline __attribute__((always_inline)) std::uint64_t
blocks_square_sums(const float *values, std::size_t n_padded, int n_cols,
                   int begin, const float *query, float threshold,
                   float *sums) {
  eight_sums acc[N];
#pragma GCC unroll 4
  for (int b = 0; b < N; b++)
    acc[b] = eight_sums{0, 0, 0, 0, 0, 0, 0, 0};
  for (int j = 0; j < n_cols; j++) {
    const float *column = values + n_padded * j + begin;
    const float q = query[j];
#pragma GCC unroll 4
    for (int b = 0; b < N; b++) {
      eight_sums x;
      std::memcpy(&x, column + BLOCK * b, sizeof x);
      const eight_sums diff = q - x;
      acc[b] += diff * diff;
    }
  }
  std::uint64_t near = 0;
#pragma GCC unroll 4
  for (int b = 0; b < N; b++) {
    std::memcpy(sums + BLOCK * b, &acc[b], sizeof acc[b]);
    near |= lanes_within(acc[b], threshold) << (BLOCK * b);
  }
  return near;
}
#endif

// Single-precision sums of squared differences between the query and the
// `count` rows (at most 64) from position `begin` (a multiple of 8), rounded
// up to whole blocks of 8; returns the mask of the rows whose sum is not
// above `threshold`.
QUORVANE_SCAN_CLONES
std::uint64_t block_square_sums(const float *values, std::size_t n_padded,
                                int n_cols, int begin, int count,
                                const float *query, float threshold,
                                float *sums) {
  std::uint64_t near = 0;
#ifdef QUORVANE_LANES
  int t = 0;
  for (int left = round_up_to_block(count) / BLOCK; left > 0;) {
    const int n = left >= 4 ? 4 : left;
    std::uint64_t part;
    switch (n) {
    case 4:
      part = blocks_square_sums<4>(values, n_padded, n_cols, begin + t, query,
                                   threshold, sums + t);
      break;
    case 3:
      part = blocks_square_sums<3>(values, n_padded, n_cols, begin + t, query,
                                   threshold, sums + t);
      break;
    case 2:
      part = blocks_square_sums<2>(values, n_padded, n_cols, begin + t, query,
                                   threshold, sums + t);
      break;
    default:
      part = blocks_square_sums<1>(values, n_padded, n_cols, begin + t, query,
                                   threshold, sums + t);
    }
    near |= part << t;
    t += n * BLOCK;
    left -= n;
  }
#else
  const int padded = round_up_to_block(count);
  for (int t = 0; t < padded; t++) {
    float acc = 0.0f;
    for (int j = 0; j < n_cols; j++) {
      const float diff = query[j] - values[n_padded * j + begin + t];
      acc += diff * diff;
    }
    sums[t] = acc;
    near |= std::uint64_t(acc <= threshold) << t;
  }
#endif
  if (count < 64)
    near &= (std::uint64_t(1) << count) - 1;
  return near;
}

} // namespace

// Every row nearer than a radius, by double-precision distance, until they
// reach 2 * most; then they are cut back to the `most` nearest, the bound
// becomes the last of those, and the answer is incomplete.
struct state_index::radius_search {
  const double *query;
  const float *query_f;
  int n_candidates;
  int most;
  int n_cols;
  const double *train;
  int n_rows;
  std::vector<distance_row> &held;
  float *sums;
  double error;
  // Rules rows out. It follows `bound` (refreshed once per node), which
  // may lag behind the pairs held: both only let more rows through.
  float threshold;
  bool stale;
  // No row at or after this pair is held.
  distance_row bound;

  void take(int r, float) {
    const distance_row pair(state_distance(query, train, n_rows, n_cols, r),
                            r);
    if (!distance_row_order()(pair, bound))
      return;
    held.push_back(pair);
    if (static_cast<int>(held.size()) == 2 * most) {
      std::nth_element(held.begin(), held.begin() + (most - 1), held.end(),
                       distance_row_order());
      held.resize(most);
      bound = held[most - 1];
      stale = true;
    }
  }

  void refresh_threshold() {
    if (!stale)
      return;
    threshold = pruning_threshold(bound.first, n_cols, error);
    stale = false;
  }
};

// The rows that may be among the k nearest, found by their single-precision
// sums alone: every row within the threshold is kept, and whenever they
// reach 2k the k-th smallest sum held bounds the distance of the k-th
// nearest row, which tightens the threshold and drops the rows beyond it.
// Only the rows left at the end need double-precision distances.
struct state_index::nearest_search {
  const float *query_f;
  int n_candidates;
  int k;
  int n_cols;
  std::vector<std::uint64_t> &keys;
  float *sums;
  double error;
  // The k nearest rows lie within this distance.
  double tau;
  float threshold;
  bool stale;
  std::size_t next_tightening;
  bool given_up;

  void bound_distance(double d) {
    if (d < tau) {
      tau = d;
      stale = true;
    }
  }

  void refresh_threshold() {
    if (!stale)
      return;
    threshold = pruning_threshold(tau, n_cols, error);
    stale = false;
  }

  void take(int r, float sum) {
    keys.push_back(sum_key(sum, r));
    if (keys.size() >= next_tightening)
      tighten();
  }

  void tighten() {
    const std::size_t kk = static_cast<std::size_t>(k);
    if (keys.size() >= kk) {
      std::nth_element(keys.begin(), keys.begin() + (kk - 1), keys.end());
      bound_distance(distance_bound_of_sum(key_sum(keys[kk - 1]), n_cols,
                                           error));
      refresh_threshold();
      keys.erase(std::remove_if(keys.begin() + kk, keys.end(),
                                [this](std::uint64_t key) {
                                  return key_sum(key) > threshold;
                                }),
                 keys.end());
    }
    // Rows at sums too close to tell apart may keep more than 2k. Past
    // MOST_HELD_FACTOR * k of them the search gives up, which bounds its
    // memory: nothing passes a negative threshold, and the caller leaves
    // the query to the scan.
    if (keys.size() > MOST_HELD_FACTOR * kk + LEAF_ROWS) {
      given_up = true;
      threshold = -1.0f;
      tau = -1.0;
      stale = false;
    }
    next_tightening = std::max(2 * kk, keys.size() + kk);
  }
};

namespace {

// The index covers the rows before the first one it cannot hold.
int leading_representable_rows(const double *train, int n_rows, int n_cols) {
  int usable = n_rows;
  for (int j = 0; j < n_cols; j++) {
    const double *column = train + static_cast<std::size_t>(n_rows) * j;
    for (int r = 0; r < usable; r++)
      if (!representable(column[r])) {
        usable = r;
        break;
      }
  }
  return usable;
}

} // namespace

state_index::state_index(const double *train, int n_rows, int n_cols,
                         int min_rows, int n_threads, bool keep_layouts,
                         const double *residuals, const double *class_probs)
    : train_(train), n_rows_(n_rows), n_cols_(n_cols), n_indexed_(0),
      box_stride_((n_cols + 3) / 4 * 4), n_padded_(0), copy_error_(0.0),
      reused_layout_(false), residuals_(residuals), class_probs_(class_probs) {
  if (n_cols < 2 || n_rows < LEAF_ROWS || n_rows < min_rows)
    return;
  const int usable = leading_representable_rows(train, n_rows, n_cols);
  if (usable < LEAF_ROWS || usable < min_rows)
    return;
  n_indexed_ = usable;
  n_padded_ = static_cast<std::size_t>(round_up_to_block(usable));

  const std::uint64_t fingerprint =
      keep_layouts ? states_fingerprint(train, n_rows, usable, n_cols) : 0;
  const std::shared_ptr<const tree_layout> layout =
      keep_layouts ? kept_layout(fingerprint, usable) : nullptr;
  std::vector<int> order;
  nodes_.reserve(2 * (usable / (LEAF_ROWS / 2)) + 1);
  if (layout) {
    reused_layout_ = true;
    nodes_.assign(layout->nodes.begin(), layout->nodes.end());
    order = layout->rows;
    fill_boxes(order);
  } else {
    order.resize(usable);
    for (int r = 0; r < usable; r++)
      order[r] = r;
    build(0, usable, order);
  }
  copy_values(order);
  rows_.swap(order);
  fill_block_boxes();

  // No more memory than the training states hold, searches included.
  const std::size_t budget =
      sizeof(double) * static_cast<std::size_t>(n_rows) * n_cols;
  const std::size_t per_search =
      sizeof(std::uint64_t) * (static_cast<std::size_t>(n_rows) / 64 + 1);
  if (bytes() + per_search * std::max(n_threads, 1) > budget) {
    release();
    return;
  }
  if (keep_layouts && !layout)
    keep_layout(fingerprint,
                std::make_shared<const tree_layout>(tree_layout{nodes_, rows_}));
}

void state_index::copy_values(const std::vector<int> &order) {
  const int usable = n_indexed_;
  values_.assign(n_padded_ * n_cols_, 0.0f);
  for (int j = 0; j < n_cols_; j++) {
    const double *column = train_ + static_cast<std::size_t>(n_rows_) * j;
    float *copy = values_.data() + n_padded_ * j;
    for (int t = 0; t < usable; t++)
      copy[t] = static_cast<float>(column[order[t]]);
  }
  for (int r = 0; r < usable; r++)
    copy_error_ =
        std::max(copy_error_, float_copy_error(train_ + r, n_rows_, n_cols_));
}

void state_index::fill_block_boxes() {
  const int usable = n_indexed_;
  const int n_blocks = (usable + ORDER_BLOCK_ROWS - 1) / ORDER_BLOCK_ROWS;
  block_lower_.assign(static_cast<std::size_t>(n_blocks) * box_stride_, 0.0f);
  block_upper_.assign(static_cast<std::size_t>(n_blocks) * box_stride_, 0.0f);
  for (int b = 0; b < n_blocks; b++) {
    const int first = b * ORDER_BLOCK_ROWS;
    const int last = std::min(first + ORDER_BLOCK_ROWS, usable);
    for (int j = 0; j < n_cols_; j++) {
      const double *column = train_ + static_cast<std::size_t>(n_rows_) * j;
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      for (int r = first; r < last; r++) {
        const float v = static_cast<float>(column[r]);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      block_lower_[static_cast<std::size_t>(b) * box_stride_ + j] = lo;
      block_upper_[static_cast<std::size_t>(b) * box_stride_ + j] = hi;
    }
  }
}

void state_index::release() {
  std::vector<node>().swap(nodes_);
  std::vector<float>().swap(lower_);
  std::vector<float>().swap(upper_);
  std::vector<int>().swap(rows_);
  std::vector<float>().swap(values_);
  std::vector<float>().swap(block_lower_);
  std::vector<float>().swap(block_upper_);
  n_indexed_ = 0;
}

std::size_t state_index::bytes() const {
  return nodes_.capacity() * sizeof(node) +
         (lower_.capacity() + upper_.capacity() + values_.capacity() +
          block_lower_.capacity() + block_upper_.capacity()) *
             sizeof(float) +
         rows_.capacity() * sizeof(int);
}

bool state_index::twins(int a, int b) const {
  if (!residuals_ || !class_probs_)
    return false;
  const std::size_t column = static_cast<std::size_t>(n_rows_);
  for (int j = 0; j < n_cols_; j++) {
    const std::size_t at = column * j;
    if (std::memcmp(residuals_ + at + a, residuals_ + at + b,
                    sizeof(double)) != 0 ||
        std::memcmp(class_probs_ + at + a, class_probs_ + at + b,
                    sizeof(double)) != 0)
      return false;
  }
  return true;
}

// Builds the subtree over positions begin .. end - 1 of `order` and returns
// its node. The split puts the lower half of the widest coordinate, rounded
// up to whole blocks, on the left.
int state_index::build(int begin, int end, std::vector<int> &order) {
  const int id = static_cast<int>(nodes_.size());
  nodes_.push_back(node{begin, end, -1, 0});
  lower_.resize(lower_.size() + box_stride_, 0.0f);
  upper_.resize(upper_.size() + box_stride_, 0.0f);
  int widest = 0;
  float widest_span = -1.0f;
  for (int j = 0; j < n_cols_; j++) {
    const double *column = train_ + static_cast<std::size_t>(n_rows_) * j;
    float lo, hi;
    float_range(column, order, begin, end, lo, hi);
    lower_[static_cast<std::size_t>(id) * box_stride_ + j] = lo;
    upper_[static_cast<std::size_t>(id) * box_stride_ + j] = hi;
    if (hi - lo > widest_span) {
      widest_span = hi - lo;
      widest = j;
    }
  }
  if (end - begin <= LEAF_ROWS) {
    // Rows in ascending order within a leaf, so that a search limited to
    // the rows before some row stops at the first one beyond it.
    std::sort(order.begin() + begin, order.begin() + end);
    nodes_[id].min_row = order[begin];
    return id;
  }
  const int mid = begin + round_up_to_block((end - begin) / 2);
  const double *column = train_ + static_cast<std::size_t>(n_rows_) * widest;
  std::nth_element(order.begin() + begin, order.begin() + mid,
                   order.begin() + end,
                   [column](int a, int b) { return column[a] < column[b]; });
  const int left = build(begin, mid, order);
  const int right = build(mid, end, order);
  nodes_[id].right = right;
  nodes_[id].min_row = std::min(nodes_[left].min_row, nodes_[right].min_row);
  return id;
}

void state_index::fill_boxes(const std::vector<int> &order) {
  lower_.assign(nodes_.size() * box_stride_, 0.0f);
  upper_.assign(nodes_.size() * box_stride_, 0.0f);
  // Children follow their parent, so each node's children are done first.
  for (std::size_t id = nodes_.size(); id-- > 0;) {
    const node &here = nodes_[id];
    float *lo = lower_.data() + id * box_stride_;
    float *hi = upper_.data() + id * box_stride_;
    if (here.right < 0) {
      for (int j = 0; j < n_cols_; j++)
        float_range(train_ + static_cast<std::size_t>(n_rows_) * j, order,
                    here.begin, here.end, lo[j], hi[j]);
      continue;
    }
    const std::size_t left = (id + 1) * box_stride_;
    const std::size_t right =
        static_cast<std::size_t>(here.right) * box_stride_;
    for (int j = 0; j < n_cols_; j++) {
      lo[j] = std::min(lower_[left + j], lower_[right + j]);
      hi[j] = std::max(upper_[left + j], upper_[right + j]);
    }
  }
}

void state_index::prepare(index_scratch &scratch) const {
  scratch.query.assign(box_stride_, 0.0f);
  scratch.sums.resize(LEAF_ROWS + BLOCK);
  scratch.seed_bits.assign(static_cast<std::size_t>(n_rows_) / 64 + 1, 0);
}

// Single-precision sum of the squared gaps between the query and node n's
// box (0 inside it). Boxes and the query are padded with zeros to whole
// groups of 4 coordinates, which add nothing.
float state_index::box_bound(const float *lo, const float *hi,
                             const float *query) const {
#ifdef QUORVANE_LANES
  const four_floats zero = {0, 0, 0, 0};
  four_floats sum = zero;
  for (int j = 0; j < box_stride_; j += 4) {
    four_floats l, h, q;
    std::memcpy(&l, lo + j, sizeof l);
    std::memcpy(&h, hi + j, sizeof h);
    std::memcpy(&q, query + j, sizeof q);
    const four_floats below = l - q, above = q - h;
    const four_floats gap =
        (below > zero ? below : zero) + (above > zero ? above : zero);
    sum += gap * gap;
  }
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
#else
  float sum = 0.0f;
  for (int j = 0; j < n_cols_; j++) {
    float gap = 0.0f;
    if (query[j] < lo[j])
      gap = lo[j] - query[j];
    else if (query[j] > hi[j])
      gap = query[j] - hi[j];
    sum += gap * gap;
  }
  return sum;
#endif
}

float state_index::node_bound(int n, const float *query) const {
  const std::size_t at = static_cast<std::size_t>(n) * box_stride_;
  return box_bound(lower_.data() + at, upper_.data() + at, query);
}

template <class Search>
void state_index::scan_leaf(const node &leaf, Search &s) const {
  s.refresh_threshold();
  std::uint64_t near =
      block_square_sums(values_.data(), n_padded_, n_cols_, leaf.begin,
                        leaf.end - leaf.begin, s.query_f, s.threshold, s.sums);
  while (near) {
    const int t = lowest_bit(near);
    near &= near - 1;
    const int r = rows_[leaf.begin + t];
    if (r >= s.n_candidates)
      break; // rows ascend within a leaf
    // The threshold may have fallen since the mask was taken.
    if (s.sums[t] > s.threshold)
      continue;
    s.take(r, s.sums[t]);
  }
}

// Depth first, the nearer child first; a child is skipped when its box
// proves every row in it too far, or when all its rows are beyond the
// candidates.
template <class Search>
void state_index::visit(int n, Search &s) const {
  const node &here = nodes_[n];
  if (here.right < 0) {
    scan_leaf(here, s);
    return;
  }
  s.refresh_threshold();
  int first = n + 1, second = here.right;
  const float inf = std::numeric_limits<float>::infinity();
  float first_bound = nodes_[first].min_row < s.n_candidates
                          ? node_bound(first, s.query_f)
                          : inf;
  float second_bound = nodes_[second].min_row < s.n_candidates
                           ? node_bound(second, s.query_f)
                           : inf;
  if (second_bound < first_bound) {
    std::swap(first, second);
    std::swap(first_bound, second_bound);
  }
  if (first_bound == inf || first_bound > s.threshold)
    return;
  visit(first, s);
  s.refresh_threshold();
  if (second_bound == inf || second_bound > s.threshold)
    return;
  visit(second, s);
}

class state_index::order_filter : public row_block_filter {
public:
  order_filter(const state_index &index, const float *query, double error)
      : index_(index), query_(query), error_(error),
        root_(std::numeric_limits<double>::quiet_NaN()), threshold_(0.0f) {}
  int block_rows() const { return ORDER_BLOCK_ROWS; }
  bool rules_out(int block, double root_distance) const {
    if (!(root_distance == root_)) {
      root_ = root_distance;
      threshold_ = pruning_threshold(root_distance, index_.n_cols_, error_);
    }
    const std::size_t at = static_cast<std::size_t>(block) * index_.box_stride_;
    return index_.box_bound(index_.block_lower_.data() + at,
                            index_.block_upper_.data() + at,
                            query_) > threshold_;
  }

private:
  const state_index &index_;
  const float *query_;
  double error_;
  mutable double root_;
  mutable float threshold_;
};

bool state_index::collect_nearest(const double *query, int n_candidates,
                                  int k, const int *seeds, int n_seeds,
                                  index_scratch &scratch) const {
  double error = 0.0;
  if (empty() || n_candidates > n_indexed_ || k < 1 || k >= n_candidates ||
      !prepare_query(query, scratch, error))
    return false;

  std::vector<std::uint64_t> &keys = scratch.keys;
  keys.clear();
  nearest_search s{scratch.query.data(),
                   n_candidates,
                   k,
                   n_cols_,
                   keys,
                   scratch.sums.data(),
                   error,
                   std::numeric_limits<double>::infinity(),
                   std::numeric_limits<float>::infinity(),
                   false,
                   static_cast<std::size_t>(k),
                   false};
  s.bound_distance(seed_bound(query, n_candidates, k, seeds, n_seeds,
                              scratch));
  visit(0, s);
  s.tighten();
  if (s.given_up)
    return false;

  std::vector<distance_row> &held = scratch.held;
  held.clear();
  for (const std::uint64_t key : keys)
    if (key_sum(key) <= s.threshold) {
      const int r = key_row(key);
      held.push_back(
          distance_row(state_distance(query, train_, n_rows_, n_cols_, r), r));
    }
  if (static_cast<int>(held.size()) < k)
    return false;
  if (static_cast<int>(held.size()) > k) {
    std::nth_element(held.begin(), held.begin() + (k - 1), held.end(),
                     distance_row_order());
    held.resize(k);
  }
  return true;
}

double state_index::seed_bound(const double *query, int n_candidates, int k,
                               const int *seeds, int n_seeds,
                               index_scratch &scratch) const {
  const double none = std::numeric_limits<double>::infinity();
  if (n_seeds < k)
    return none;
  std::vector<std::uint64_t> &bits = scratch.seed_bits;
  double largest = 0.0;
  int distinct = 0;
  for (int i = 0; i < k; i++) {
    const int r = seeds[i];
    if (r < 0 || r >= n_candidates)
      continue;
    const std::uint64_t bit = std::uint64_t(1) << (r & 63);
    if (bits[r >> 6] & bit)
      continue;
    bits[r >> 6] |= bit;
    distinct++;
    largest = std::max(largest,
                       state_distance(query, train_, n_rows_, n_cols_, r));
  }
  for (int i = 0; i < k; i++)
    if (seeds[i] >= 0 && seeds[i] < n_candidates)
      bits[seeds[i] >> 6] = 0;
  return distinct == k ? largest : none;
}

bool state_index::collect_all_within(const double *query, int n_candidates,
                                     double radius, int most,
                                     index_scratch &scratch) const {
  double error = 0.0;
  if (!prepare_query(query, scratch, error))
    return false;
  std::vector<distance_row> &held = scratch.held;
  held.clear();
  // A bound before every pair at `radius`; cutting the rows back to the
  // `most` nearest bounds the search's memory.
  radius_search s{query,
                  scratch.query.data(),
                  n_candidates,
                  most,
                  n_cols_,
                  train_,
                  n_rows_,
                  held,
                  scratch.sums.data(),
                  error,
                  pruning_threshold(radius, n_cols_, error),
                  false,
                  distance_row(radius, INT_MIN)};
  visit(0, s);
  return s.bound.second == INT_MIN;
}

bool state_index::nearest(const double *query, int n_candidates, int k,
                          const int *seeds, int n_seeds, index_scratch &scratch,
                          std::vector<distance_row> &pairs) const {
  if (!collect_nearest(query, n_candidates, k, seeds, n_seeds, scratch))
    return false;
  std::vector<distance_row> &held = scratch.held;
  std::sort(held.begin(), held.end(), distance_row_order());
  for (int i = 1; i < k; i++)
    if (held[i].first == held[i - 1].first &&
        !twins(held[i].second, held[i - 1].second))
      return false;
  pairs.assign(held.begin(), held.end());
  return true;
}

// The scan's heap takes row r exactly when its distance is below the
// largest distance held after the rows before r, and that largest distance
// only falls. So once the heap has taken rows 0 .. p - 1 and holds D as its
// largest, no row at or beyond D can enter, and the scan of rows 0 .. p - 1
// followed by the rows from p on that lie nearer than D (the index finds
// them all), in row order, goes through the same heap states as the full
// scan. Where rows come in no particular order, about n k / p rows lie
// nearer than D; the prefix doubles while too many do.
bool state_index::scan_in_order_near(const double *query, int n_candidates,
                                     int k, index_scratch &scratch,
                                     std::vector<distance_row> &pairs) const {
  double error = 0.0;
  if (empty() || n_candidates > n_indexed_ || k < 1 || k >= n_candidates ||
      !prepare_query(query, scratch, error))
    return false;
  // Rows held beyond the prefix, with room for the prefix's rows nearer
  // than D (all in the heap, so at most k - 1); kept clear of overflow.
  const int most = static_cast<int>(std::min<long long>(
      INT_MAX / 4, static_cast<long long>(WIDE_FACTOR + 1) * k));
  const order_filter filter(*this, scratch.query.data(), error);
  int prefix = static_cast<int>(std::min(
      static_cast<double>(n_candidates),
      std::max(2.0 * k, PREFIX_FACTOR * std::sqrt(
                            static_cast<double>(n_candidates) * k))));
  scan_heap(query, train_, n_rows_, n_cols_, prefix, k, &filter, pairs);
  while (prefix < n_candidates) {
    if (collect_all_within(query, n_candidates, pairs[0].first, most,
                           scratch)) {
      offer_rows_in_order(query, prefix, scratch, pairs);
      break;
    }
    const int next = prefix + std::min(prefix, n_candidates - prefix);
    continue_scan_heap(query, train_, n_rows_, n_cols_, prefix, next, &filter,
                       pairs);
    prefix = next;
  }
  sort_pairs_by_distance(pairs);
  return true;
}

// Offers the held rows from `first` on to the scan's full heap, in row
// order: they are marked in the (clear) seed bits and read back.
void state_index::offer_rows_in_order(const double *query, int first,
                                      index_scratch &scratch,
                                      std::vector<distance_row> &pairs) const {
  std::vector<std::uint64_t> &bits = scratch.seed_bits;
  int n_marked = 0;
  for (const distance_row &pair : scratch.held)
    if (pair.second >= first) {
      bits[pair.second >> 6] |= std::uint64_t(1) << (pair.second & 63);
      n_marked++;
    }
  std::vector<int> &rows = scratch.near_rows;
  rows.clear();
  for (std::size_t w = static_cast<std::size_t>(first) >> 6;
       w < bits.size() && n_marked > 0; w++) {
    std::uint64_t x = bits[w];
    bits[w] = 0;
    for (; x; x &= x - 1, n_marked--)
      rows.push_back(static_cast<int>(w * 64) + lowest_bit(x));
  }
  offer_rows_to_heap(query, train_, n_rows_, n_cols_, rows.data(),
                     static_cast<int>(rows.size()), pairs);
}

bool state_index::prepare_query(const double *query, index_scratch &scratch,
                                double &error) const {
  for (int j = 0; j < n_cols_; j++) {
    if (!representable(query[j]))
      return false;
    scratch.query[j] = static_cast<float>(query[j]);
  }
  error = float_copy_error(query, 1, n_cols_) + copy_error_;
  return true;
}

bool state_index::scan_in_order(const double *query, int n_candidates, int k,
                                index_scratch &scratch,
                                std::vector<distance_row> &pairs) const {
  double error = 0.0;
  if (empty() || n_candidates > n_indexed_ || k < 1 || k > n_candidates ||
      !prepare_query(query, scratch, error))
    return false;
  const order_filter filter(*this, scratch.query.data(), error);
  scan_nearest_pairs(query, train_, n_rows_, n_cols_, n_candidates, k, &filter,
                     pairs);
  return true;
}

void prepare_scratch(const search_plan &plan, search_scratch &scratch) {
  if (plan.index)
    plan.index->prepare(scratch.index);
}

void find_nearest_states(const search_plan &plan, const double *query,
                         int n_candidates, int k_neighbors, double state_bw,
                         const int *seeds, int n_seeds,
                         search_scratch &scratch,
                         std::vector<int> &neighbor_rows,
                         std::vector<double> &neighbor_weights) {
  if (plan.index && n_candidates >= plan.min_candidates) {
    const int k = std::max(std::min(k_neighbors, n_candidates), 1);
    if (k < n_candidates) {
      if (plan.index->nearest(query, n_candidates, k, seeds, n_seeds,
                              scratch.index, scratch.pairs)) {
        neighbours_from_pairs(scratch.pairs, k, state_bw, neighbor_rows,
                              neighbor_weights);
        scratch.by_index += 1;
        return;
      }
      scratch.fallbacks += 1;
      if (plan.index->scan_in_order_near(query, n_candidates, k,
                                         scratch.index, scratch.pairs)) {
        neighbours_from_pairs(scratch.pairs, k, state_bw, neighbor_rows,
                              neighbor_weights);
        scratch.by_scan += 1;
        scratch.replayed += 1;
        return;
      }
    }
    if (plan.index->scan_in_order(query, n_candidates, k, scratch.index,
                                  scratch.pairs)) {
      neighbours_from_pairs(scratch.pairs, k, state_bw, neighbor_rows,
                            neighbor_weights);
      scratch.by_scan += 1;
      return;
    }
  }
  scratch.by_scan += 1;
  nearest_states_in(query, plan.train, plan.n_rows, plan.n_cols, n_candidates,
                    k_neighbors, state_bw, scratch.pairs, neighbor_rows,
                    neighbor_weights);
}
