# Size, serialization and parse of a breakpoint-shaped message through reflection (WireFormat)
# against the generated code of the same schema.
vornel_bench(reflection_wire DEPS msg)
target_include_directories(reflection_wire_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
msgc_generate(reflection_wire_bench SCHEMAS msg/testing/wire_breakpoint.schema)
