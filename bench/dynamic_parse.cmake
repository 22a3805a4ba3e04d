# Parse of dynamic messages (the parse table reflection builds, and the trivial table that parses
# everything through reflection) against the generated classes of the same schema.
vornel_bench(dynamic_parse DEPS msg)
target_include_directories(dynamic_parse_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
msgc_generate(dynamic_parse_bench SCHEMAS msg/testing/wire_breakpoint.schema)
