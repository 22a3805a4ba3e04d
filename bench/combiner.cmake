# The combining lock against std::mutex and the C library's pthread_spinlock_t.
vornel_bench(combiner DEPS thread)
