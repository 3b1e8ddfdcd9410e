# Chunks of work sent to the workers of the caller's future plan, one future
# per chunk, so that a chunk whose worker is lost can be sent again alone.

# Task indices in chunks of at most chunk_size. A chunk takes every
# n_chunks-th task rather than neighbours, so that a run of long series
# (collections are often sorted by frequency) is spread over all chunks and
# the last chunk does not keep one worker busy alone.
interleaved_chunks <- function(n_tasks, chunk_size) {
  if (!n_tasks) return(list())
  n_chunks <- ceiling(n_tasks / chunk_size)
  unname(split(seq_len(n_tasks), (seq_len(n_tasks) - 1L) %% n_chunks))
}

# About four chunks per worker: few enough that starting the workers and
# sending the model does not dominate, enough to balance uneven series.
default_chunk_size <- function(n_tasks) {
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers) || workers < 1) workers <- n_tasks
  max(1L, as.integer(ceiling(n_tasks / (4 * workers))))
}

# Runs the package function `worker` on every chunk, each a list of
# arguments, together with the arguments in `shared`. done(i, value) turns
# chunk i's value into what is returned for it, on the calling process as
# soon as the value arrives. A chunk whose worker is lost (a FutureError:
# the process was killed, crashed or ran out of memory, or its job ended)
# is sent again up to `retries` times; after that, or after an error that
# another worker would repeat, lost(i, reason) gives what is returned.
run_chunks <- function(chunks, worker, shared, retries, done, lost) {
  n <- length(chunks)
  out <- vector("list", n)
  attempts <- integer(n)
  waiting <- seq_len(n)
  running <- list()
  slots <- max(1, min(n, future::nbrOfWorkers()))
  # Waits grow from 10 ms to 1 s while no chunk finishes: quick for short
  # chunks, light on a scheduler's file system for long ones.
  wait <- 0.01
  while (length(waiting) || length(running)) {
    while (length(waiting) && length(running) < slots) {
      i <- waiting[1L]
      waiting <- waiting[-1L]
      attempts[i] <- attempts[i] + 1L
      running[[length(running) + 1L]] <- list(
        index = i, future = launch_chunk(worker, c(chunks[[i]], shared), i))
    }
    states <- lapply(running, function(r) chunk_state(r$future))
    finished <- which(!vapply(states, isFALSE, NA))
    if (!length(finished)) {
      Sys.sleep(wait)
      wait <- min(1, wait * 1.5)
      next
    }
    wait <- 0.01
    for (k in finished) {
      i <- running[[k]]$index
      value <- chunk_value(running[[k]]$future, states[[k]])
      # A plan may not replace a lost worker, and may send the next future
      # to it once no other worker is free, so one chunk fewer runs at a
      # time from now on.
      if (inherits(value, "FutureError")) slots <- max(1, slots - 1)
      if (!inherits(value, "error")) {
        out[i] <- list(done(i, value))
      } else if (inherits(value, "FutureError") && attempts[i] <= retries) {
        waiting <- c(waiting, i)
      } else {
        out[i] <- list(lost(i, lost_reason(value, attempts[i])))
      }
    }
    running <- running[-finished]
  }
  out
}

# A future that evaluates the package function `worker` on `args` by name,
# so that workers, which load the package, receive only the data.
launch_chunk <- function(worker, args, i) {
  fun <- call(":::", as.name("quorvane"), as.name(worker))
  expr <- as.call(c(list(fun), sapply(names(args), as.name,
                                      simplify = FALSE)))
  tryCatch(
    future::future(expr, substitute = FALSE, globals = args,
                   packages = "quorvane", seed = FALSE,
                   label = sprintf("quorvane-%s-%d", worker, i)),
    FutureError = function(e) e)
}

# TRUE when the chunk's value can be collected, FALSE while it runs, or the
# error that its future (or its launch) raised.
chunk_state <- function(f) {
  if (inherits(f, "error")) return(f)
  tryCatch(future::resolved(f), FutureError = function(e) e)
}

chunk_value <- function(f, state) {
  if (inherits(state, "error")) return(state)
  tryCatch(future::value(f), error = function(e) e)
}

lost_reason <- function(error, attempts) {
  if (!inherits(error, "FutureError")) return(conditionMessage(error))
  sprintf("The worker of this series' chunk was lost (%d attempt%s): %s",
          attempts, if (attempts == 1L) "" else "s", conditionMessage(error))
}
