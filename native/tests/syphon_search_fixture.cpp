// An image for the framework search tests to load: it only has to be a loadable library.
extern "C" int pelmora_search_fixture_marker() { return 1; }
