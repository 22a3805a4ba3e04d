# Scalar, string and sub-message access through reflection against the generated accessors, on the classes msgc writes for
# the reflection tests' schema.
vornel_bench(reflection DEPS msg)
target_include_directories(reflection_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
msgc_generate(reflection_bench SCHEMAS msg/testing/reflection_bare.schema
              msg/testing/reflection_types.schema msg/testing/reflection_strings.schema)
