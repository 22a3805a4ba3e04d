# The reader-counting mutex against pthread_rwlock_t and std::shared_mutex.
vornel_bench(counting_mutex DEPS rex)
