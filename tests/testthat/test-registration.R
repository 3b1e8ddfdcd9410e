test_that("exactly the six routines are registered, in order", {
  routines <- getDLLRegisteredRoutines("quorvane")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  calls <- routines$.Call
  expect_identical(
    names(calls),
    c("_quorvane_quorvane_component_density_cpp",
      "_quorvane_quorvane_grid_distance_cpp",
      "_quorvane_quorvane_interpolate_rows_cpp",
      "_quorvane_quorvane_fit_calibration_cpp",
      "_quorvane_quorvane_step_quantiles_cpp",
      "_quorvane_quorvane_predict_cpp")
  )
  expect_identical(unname(vapply(calls, `[[`, 0L, "numParameters")),
                   c(11L, 2L, 3L, 3L, 3L, 22L))
})

test_that("dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["quorvane"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
})
