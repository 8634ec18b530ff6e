library(testthat)
library(mirvo)
test_check("mirvo")
