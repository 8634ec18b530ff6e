test_that("a fresh evaluation of stored sweeps reproduces loglik and logpost", {
  d <- sampler_data(nvar = 2)
  set.seed(7)
  out <- quiet_run(d, 30)
  for (m in c(1, 10, 30)) {
    e <- mirvo:::evaluate_state(d$x, d$y, d$nrep, d$pnodes, d$anodes, d$ngrid,
                                d$hpar, out$theta[, m], out$b2[, m],
                                out$omega[, m], out$proj[, m])
    expect_equal(e$logpost, out$logpost[m], tolerance = 1e-9)
    expect_equal(e$loglik, out$loglik[m], tolerance = 1e-9)
    expect_equal(e$logdetR, out$logdetR[m], tolerance = 1e-12)
    expect_equal(c(e$centre, e$width), unname(out$px[, m]), tolerance = 1e-12)
    expect_equal(e$xi, out$xi[, m], tolerance = 1e-9)
  }
})
