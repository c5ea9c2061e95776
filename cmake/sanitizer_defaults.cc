// Built-in sanitizer options for the sanitizer and fuzz builds: the first
// report ends the process with a failing status, so no finding can scroll
// past unnoticed, in the test binary or in an agent or controller a test
// started with an environment of its own. Options in the environment
// (ASAN_OPTIONS and so on) come after these and win.

#define ORVEL_SANITIZER_DEFAULTS extern "C" __attribute__((visibility("default"), used)) const char*

ORVEL_SANITIZER_DEFAULTS __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

ORVEL_SANITIZER_DEFAULTS __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

ORVEL_SANITIZER_DEFAULTS __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}
