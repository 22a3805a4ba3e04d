# Repeated-field size computation of the message core against a plain per-element loop.
vornel_bench(wire_sizes DEPS msg)
