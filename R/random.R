# The random state: the caller's saved and restored around the package's
# own draws, and fixed seeds for its internal choices.

# The caller's generator: its state, and its kind for when there is no state
# yet (removing .Random.seed alone would leave a changed kind behind).
save_rng <- function() {
  env <- globalenv()
  list(kind = RNGkind(),
       seed = if (exists(".Random.seed", envir = env, inherits = FALSE))
         get(".Random.seed", envir = env))
}

restore_rng <- function(state) {
  env <- globalenv()
  if (is.null(state$seed)) {
    kind <- state$kind
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  } else {
    assign(".Random.seed", state$seed, envir = env)
  }
}

# Evaluates code under R's default generator and then restores the stream
# (kind and state) that was current.
with_default_rng <- function(code) {
  state <- save_rng()
  on.exit(restore_rng(state))
  RNGkind("default", "default", "default")
  code
}

# Evaluates code with R's default generators seeded by `seed`, whatever the
# caller's, and leaves the caller's generators and stream as they were: the
# fit's internal choices do not depend on the caller's RNGkind().
with_seed <- function(seed, code) {
  state <- save_rng()
  on.exit(restore_rng(state))
  set.seed(seed, kind = "default", normal.kind = "default",
           sample.kind = "default")
  code
}
