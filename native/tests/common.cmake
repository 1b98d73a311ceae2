# The shared UTF-8 decoder: one table of cases for every function of it.
pelmora_unit_test(utf8_test SOURCES utf8_test.cpp LIBS pelmora_common)
