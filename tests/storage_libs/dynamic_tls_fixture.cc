// A shared object whose thread-local data is reached in the default model of position-independent
// code: a block per thread, allocated at the first use.
thread_local int t_counter;

extern "C" int* dynamic_tls_fixture_counter() { return &t_counter; }
