# Record files through RecordWriter against a plain loop writing the same payload in buffers of
# the writer's size (write(2) into a local file, appends to a string), with and without the
# lookup2 check words per frame.
vornel_bench(recordio DEPS file)
