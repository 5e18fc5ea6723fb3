// A tiny shared library for the library-loading tests: loaded by name, it answers a
// known value through one export. Built twice, under two names: one where the loader's
// search finds it, one that lies only in the test's working directory.
extern "C" __attribute__((visibility("default"))) int sonvelt_probe_answer() { return SONVELT_PROBE_ANSWER; }
