// Tree layouts kept between calls: a few recent ones, most recent first.
#include "tree_layouts.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Layouts over fewer rows are built afresh: it costs little.
const int LEAST_KEPT_ROWS = 4096;
// At most this many are kept; each takes about 5 bytes per row.
const std::size_t MOST_KEPT = 4;

// Because the layout is held by shared pointer, dropping an entry leaves it alive for callers
// still using it.
struct kept {
  std::uint64_t fingerprint;
  std::shared_ptr<const tree_layout> layout;
};

// Guards kept_layouts; lookups take it too, since a hit reorders the vector.
std::mutex kept_mutex;
std::vector<kept> kept_layouts;

// Chained through h, so the order of words matters. The multiplication carries bits only upwards,
// and the shift brings high bits back down.
std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word;
  h *= 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 29);
}

} // namespace

std::uint64_t states_fingerprint(const double *states, int n_rows,
                                 int n_used, int n_cols) {
  // Seeding with the shape separates equal values laid out as 6 x 2 and 4 x 3. n_rows is only the
  // stride and stays out, so the same leading rows of a taller matrix give the same fingerprint.
  std::uint64_t h = mix(mix(0, static_cast<std::uint64_t>(n_used)),
                        static_cast<std::uint64_t>(n_cols));
  for (int j = 0; j < n_cols; j++) {
    const double *column = states + static_cast<std::size_t>(n_rows) * j;
    for (int r = 0; r < n_used; r++) {
      std::uint64_t bits;
      std::memcpy(&bits, column + r, sizeof bits);
      h = mix(h, bits);
    }
  }
  return h;
}

std::shared_ptr<const tree_layout> kept_layout(std::uint64_t fingerprint,
                                               int n_used) {
  if (n_used < LEAST_KEPT_ROWS)
    return nullptr;
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (std::size_t i = 0; i < kept_layouts.size(); i++) {
    if (kept_layouts[i].fingerprint != fingerprint ||
        kept_layouts[i].layout->rows.size() !=
            static_cast<std::size_t>(n_used))
      continue;
    // Copied before erase destroys the entry, then put in front so that the back stays the least
    // recently used.
    kept found = kept_layouts[i];
    kept_layouts.erase(kept_layouts.begin() + i);
    kept_layouts.insert(kept_layouts.begin(), found);
    return found.layout;
  }
  return nullptr;
}

void keep_layout(std::uint64_t fingerprint,
                 std::shared_ptr<const tree_layout> layout) {
  if (layout->rows.size() < static_cast<std::size_t>(LEAST_KEPT_ROWS))
    return;
  std::lock_guard<std::mutex> lock(kept_mutex);
  if (kept_layouts.size() >= MOST_KEPT)
    kept_layouts.pop_back();
  kept_layouts.insert(kept_layouts.begin(), kept{fingerprint, layout});
}
