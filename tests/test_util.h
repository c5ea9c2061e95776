// Shared helpers for tests that run the real binaries.
#ifndef ORVELAGENT_TESTS_TEST_UTIL_H_
#define ORVELAGENT_TESTS_TEST_UTIL_H_
#endif
