# Managed queues on the default thread manager against an asio thread pool and a plain pthread
# pool (one mutex, one condition variable, a deque), both with one thread per CPU.
vornel_bench(thread_manager DEPS thread)
