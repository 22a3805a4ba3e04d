# The cached machine host name's read against a copy of the same string under a shared lock.
vornel_bench(hostname DEPS production_machine_locality)
