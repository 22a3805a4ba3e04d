# Descriptor lookups by name and number against a standard map under a shared mutex and a plain
# array index.
vornel_bench(descriptor DEPS msg)
