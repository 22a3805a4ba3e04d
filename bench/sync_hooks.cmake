# The mutex and condition-variable cases with the threads library's wait hooks linked.
vornel_bench(sync_hooks DEPS thread)
