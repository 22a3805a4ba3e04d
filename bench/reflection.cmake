# Scalar access through reflection against the class's own accessors, on the hand-laid fixture
# classes of the reflection tests (their schema bytes come from msgc).
vornel_bench(reflection DEPS msg)
target_sources(reflection_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/src/msg/testing/reflection_fixture_test_lib.cc)
target_include_directories(reflection_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
msgc_generate(reflection_bench SCHEMAS msg/testing/reflection_base.schema
              msg/testing/reflection_fixture.schema)
