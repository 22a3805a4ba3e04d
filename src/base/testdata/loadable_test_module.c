/* A small library that tests load and unload to change the process's object list. */
int loadable_test_module_function(int x) { return x * 3 + 1; }
