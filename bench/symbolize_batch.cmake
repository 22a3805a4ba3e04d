# The batch symbolizer resolves code addresses of its own executable, which links the monitoring
# agent and so is one of the build's largest binaries with line tables.
vornel_bench(symbolize_batch DEPS java_agent)
